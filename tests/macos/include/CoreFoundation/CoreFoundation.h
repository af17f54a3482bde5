// Declarations of the Core Foundation calls and types the launcher uses, written from their
// documented signatures, so the macOS branches parse on this machine. Not the system's
// header: only what our code names, and nothing here is ever linked or run.
#pragma once

#include <cstdint>

extern "C" {

typedef unsigned char UInt8;
typedef signed long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned char Boolean;
typedef std::uint32_t CFStringEncoding;
// As a plain const void pointer this accepts every reference type below without a cast, which is
// how CFRelease and CFGetTypeID take them all.
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
// Each reference points to its own incomplete struct, so passing a string where a data object is
// expected fails to compile.
typedef const struct __CFString* CFStringRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFNumber* CFNumberRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFDictionary* CFDictionaryRef;
// Not const, unlike the others: it converts implicitly to CFDictionaryRef for reading, but a
// CFDictionaryRef cannot be passed to CFDictionarySetValue.
typedef struct __CFDictionary* CFMutableDictionaryRef;

typedef struct {
    CFIndex version;
    const void* retain;
    const void* release;
    const void* copyDescription;
    const void* equal;
    const void* hash;
} CFDictionaryKeyCallBacks;
typedef struct {
    CFIndex version;
    const void* retain;
    const void* release;
    const void* copyDescription;
    const void* equal;
} CFDictionaryValueCallBacks;

enum : CFStringEncoding { kCFStringEncodingUTF8 = 0x08000100 };
typedef CFIndex CFNumberType;
enum : CFNumberType { kCFNumberIntType = 9 };

extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

// Objects obtained from Create or Copy calls belong to the caller and need one release; results of
// Get calls are borrowed. Null is not accepted.
void CFRelease(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);

CFTypeID CFStringGetTypeID(void);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFIndex CFStringGetLength(CFStringRef theString);
// Takes UTF-16 units, as CFStringGetLength counts them, and leaves out the terminator: 10 units in
// UTF-8 can need 30 bytes, so the buffer needs 31.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Returns false when the text and its terminator do not fit.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);

CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
// The pointer is borrowed and lasts no longer than the data object.
const UInt8* CFDataGetBytePtr(CFDataRef theData);
CFIndex CFDataGetLength(CFDataRef theData);

CFTypeID CFNumberGetTypeID(void);
// The type must match the storage behind valuePtr: kCFNumberIntType writes an int.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);

CFTypeID CFArrayGetTypeID(void);
CFIndex CFArrayGetCount(CFArrayRef theArray);
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
// Null means the key is absent; a found value must be retained to outlive its dictionary.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
}
