#pragma once
// The classes the plug-in bundle's image brings into the host process, registered with the runtime
// when the image loads (the bundle's own constructor calls CVRegisterBundleClasses); the host then
// runs their +load methods in registration order:
//
//   MFMailAccount_CV   host extension of "MFMailAccount": its +load installs the replacement of
//                      +completeDeferredAccountInitialization, which is the first installation
//                      and so runs the host-version gate; the replacement posts
//                      "corvaneAccountsDidFinishLoading" once, after the host's own step.
//   CorvaneBundleProvider
//                      its +load makes the principal class "CorvaneBundle", a runtime subclass of
//                      the host's "MVMailBundle" carrying the provider's methods. The principal
//                      class's +initialize (sent by the host before it first uses the class) starts
//                      the plug-in (CVStartUpPlugin) and registers it with the host
//                      (+registerBundle); after a failed gate it does neither. At the host's
//                      "NSApplicationWillTerminateNotification" the database closes after its queue.
inline constexpr const char* kCVPrincipalClassName = "CorvaneBundle";

// Registers the classes above (once per process).
void CVRegisterBundleClasses();
