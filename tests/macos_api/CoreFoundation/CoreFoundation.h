// CoreFoundation, as far as the receiver uses it: the base types, CFRelease and CFData's bytes.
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

#ifdef __cplusplus
extern "C" {
#endif

void CFRelease(CFTypeRef cf);
const UInt8* CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);

#ifdef __cplusplus
}
#endif
