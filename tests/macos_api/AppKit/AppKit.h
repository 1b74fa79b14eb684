// AppKit, as far as the receiver uses it: the general pasteboard and its items, the application's
// activation policy, and the workspace's notifications. Written from Apple's documentation for the
// Linux type-check; see tests/macos_api/README.md.
#pragma once

#import <Foundation/Foundation.h>

typedef NSString* NSPasteboardType;
typedef NSString* NSPasteboardName;

extern NSPasteboardType const NSPasteboardTypeString;

@protocol NSPasteboardWriting <NSObject>
@end

@interface NSString (NSPasteboardSupport) <NSPasteboardWriting>
@end

@interface NSPasteboardItem : NSObject <NSPasteboardWriting>
- (NSString*)stringForType:(NSPasteboardType)type;
- (NSData*)dataForType:(NSPasteboardType)type;
- (BOOL)setString:(NSString*)string forType:(NSPasteboardType)type;
- (BOOL)setData:(NSData*)data forType:(NSPasteboardType)type;
@end

@interface NSPasteboard : NSObject
@property(class, readonly, strong) NSPasteboard* generalPasteboard;
@property(readonly) NSInteger changeCount;
@property(readonly, copy) NSArray<NSPasteboardItem*>* pasteboardItems;
- (NSInteger)clearContents;
- (BOOL)writeObjects:(NSArray<id<NSPasteboardWriting>>*)objects;
- (NSString*)stringForType:(NSPasteboardType)type;
@end

typedef enum : NSInteger {
  NSApplicationActivationPolicyRegular = 0,
  NSApplicationActivationPolicyAccessory = 1,
  NSApplicationActivationPolicyProhibited = 2,
} NSApplicationActivationPolicy;

@interface NSApplication : NSObject
@property(class, readonly, strong) NSApplication* sharedApplication;
- (NSApplicationActivationPolicy)activationPolicy;
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)policy;
@end

extern NSApplication* NSApp;

extern NSNotificationName const NSWorkspaceWillSleepNotification;
extern NSNotificationName const NSWorkspaceDidWakeNotification;
extern NSNotificationName const NSWorkspaceScreensDidWakeNotification;
extern NSNotificationName const NSWorkspaceSessionDidBecomeActiveNotification;

@interface NSWorkspace : NSObject
@property(class, readonly) NSWorkspace* sharedWorkspace;
@property(readonly) NSNotificationCenter* notificationCenter;
@end
