// CoreFoundation, as far as the receiver uses it: the base types, CFRelease, CFData's bytes,
// dictionary look-up, numbers and constant strings.
// Written from Apple's documentation for the Linux type-check; see tests/macos_api/README.md.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef unsigned char Boolean;
typedef SInt32 OSStatus;
typedef UInt32 OptionBits;
typedef UInt16 UniChar;
typedef unsigned long UniCharCount;
typedef long CFIndex;

enum { noErr = 0 };

// Toll-free bridged to the Foundation class named, in Objective-C.
#if defined(__OBJC__)
#define HERON_CF_BRIDGED(cls) __attribute__((objc_bridge(cls)))
#else
#define HERON_CF_BRIDGED(cls)
#endif

typedef const void* CFTypeRef;
typedef const struct HERON_CF_BRIDGED(NSString) __CFString* CFStringRef;
typedef const struct HERON_CF_BRIDGED(NSData) __CFData* CFDataRef;
typedef const struct HERON_CF_BRIDGED(NSDictionary) __CFDictionary* CFDictionaryRef;
typedef const struct HERON_CF_BRIDGED(NSNumber) __CFNumber* CFNumberRef;

typedef enum : CFIndex {
  kCFNumberSInt32Type = 3,
  kCFNumberIntType = 9,
} CFNumberType;

#ifdef __cplusplus
extern "C" {
#endif

void CFRelease(CFTypeRef cf);
const UInt8* CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);
// What CFSTR expands to: a constant string made at compile time.
CFStringRef __CFStringMakeConstantString(const char* c_string);

#ifdef __cplusplus
}
#endif

#define CFSTR(c_string) __CFStringMakeConstantString("" c_string "")
