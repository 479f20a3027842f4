#pragma once
// Method replacement: how the plug-in changes Mail's classes at load time.
//
// A provider class ("MessageViewer_CV", superclass CVSwizzle) carries methods for one Mail class
// and declares, in protocols named after itself with an OS-version ending, which of them replace
// Mail's methods on which releases:
//   MessageViewer_CV                every OS
//   MessageViewer_CV_10_12          10.12.0 – 10.12.99
//   MessageViewer_CV_10_12_4        exactly 10.12.4
//   MessageViewer_CV_10_10_MIN      10.10.0 – 10.99.99      (…_10_11_1_MIN from 10.11.1)
//   MessageViewer_CV_10_11_MAX      10.8.0 – 10.11.99       (…_10_11_1_MAX up to 10.11.1)
// A replacement is named like Mail's method with the prefix "CV" (CVvalidateMenuItem: replaces
// validateMenuItem:); after the exchange it reaches Mail's own implementation by sending the
// prefixed name to itself. A method declared only by protocols that are not valid on this OS is
// ignored; every other method of the provider is added to the Mail class.
//
// The first installation also runs the host-version gate: a Mail build below 3100 or above 9999
// moves the plug-in bundle into a "(Disabled)" folder beside its folder, tells the user, and asks
// the application to terminate.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"

// What an installation did (or would do) for one provider class.
struct CVSwizzleDetails {
    std::vector<std::string> swizzles;  // method keys ("-sel", "+sel") to exchange; after an
                                        // installation, those exchanged
    std::vector<std::string> adds;      // method keys added
    std::vector<std::string> ignored;   // keys declared by a protocol not valid on this OS
    std::string OSVersion;              // "10_13_6"
    std::vector<std::string> validProtocols, invalidProtocols;

    // The details dictionary ("swizzles", "adds", "ignored", "OSVersion", "validProtocols",
    // "invalidProtocols"); an empty dictionary for the empty details of a failed gate.
    ns::Value dictionary() const;
    bool empty() const;
};

// The gate's verdict: 0 compatible, 1 Mail too old, −1 Mail too new.
enum CVCompatibility : int { CVCompatible = 0, CVMailTooOld = 1, CVMailTooNew = -1 };

class CVSwizzle {
public:
    // The runtime class "CVSwizzle" (adopting "CVSwizzle_"), superclass of every provider.
    static objc::Class cls();

    // Installs the receiver's (the provider's) exchanges and additions on the host class. A null
    // host installs nothing. After a failed gate: empty details, nothing installed.
    static CVSwizzleDetails swizzleMethodsUsingProtocolsToClass(objc::Class self, objc::Class host);
    static CVSwizzleDetails swizzleMethodsUsingProtocolsToClass(objc::Class self, objc::Class host, bool log,
                                                                bool disableSwizzles);
    // Classification only.
    static CVSwizzleDetails swizzleDetails(objc::Class self);

    static bool protocolNameIsValid(const std::string& protocolName);
    static int64_t minVersionFromInfo(const std::string& info);
    static int64_t maxVersionFromInfo(const std::string& info);
    static std::optional<std::string> classNameForProtocolName(const std::string& protocolName);
    static std::vector<std::string> methodsInProtocol(const objc::Protocol* protocol, bool required, bool isInstance);

    // One exchange: the provider's selector is added to the host, then traded with the host's
    // method of the host selector. Returns the host's previous implementation, or null; a host
    // without that method is logged and gets nothing.
    static objc::IMP swizzleInstanceMethodWithSelector(objc::Class self, const std::string& selector, objc::Class host,
                                                       const std::string& hostSelector);
    static objc::IMP swizzleClassMethodWithSelector(objc::Class self, const std::string& selector, objc::Class host,
                                                    const std::string& hostSelector);
    // One addition under `name`; the added method, or null.
    static objc::Method addInstanceMethodWithSelector(objc::Class self, const std::string& selector, objc::Class target,
                                                      const std::string& name);
    static objc::Method addClassMethodWithSelector(objc::Class self, const std::string& selector, objc::Class target,
                                                   const std::string& name);

    using KeySets = std::map<std::string, std::set<std::string>>;
    static KeySets allSwizzlesByClass();
    static KeySets validSwizzlesByClass();
    static std::string osFullVersion();  // "_10_13_6"
    // The gate's verdict (CVCompatible before the first installation).
    static int compatible();

    // Forgets the tables, the OS version and the gate so that a test can emulate another system.
    static void resetForTesting();
};

// Marks a text shown without localisation.
inline std::string CVnonLocalizedString(const std::string& text) { return text; }

// Debugging aids: one line per registered class ("    name:superclass\n"); a declaration-like
// listing of one class written to the log.
std::string cvDumpClasses();
void describeClass(const std::string& className);
