#pragma once
// The plug-in's scripting terms, appended to the host's own: five tag properties on the host's
// "message" and "outgoing message" classes and the commands "clear all tags" and "clear due date"
// of messages. The values are served by the messages' tag accessors (corvaneKeywords and
// setCorvaneKeywords: and so on) and the handlers handleClearAllTags: / handleClearTickleDate:.
//
// The registration acts on the registry's private parts as the host exposes them (the class
// descriptions' "_attributeDescriptions" and "_commandMethodSelectorsByName") and checks nothing:
// a missing suite or class leaves its steps acting on nothing while the others still run.
struct CVScriptingTerms {
    // Runs once from the principal class's initialisation, before the principal object exists.
    static void loadAppleScriptDescriptions();
};
