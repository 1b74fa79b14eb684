// Boost.URL, compiled into the program from its headers (the library's documented header-only
// use) instead of linked from libboost_url. Its sources include <iostream> without using the
// standard streams, and with libstdc++ before GCC 13 every translation unit that includes it
// constructs cin, cout, cerr and clog with their locales at start-up: a fifth of a megabyte of
// resident memory in a program that never prints through them. The guard keeps that header out;
// <istream> and <ostream>, which the sources do use, come in as usual.
#include <istream>
#include <ostream>
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM)
#define _GLIBCXX_IOSTREAM 1
#endif

#include <boost/url/src.hpp>
