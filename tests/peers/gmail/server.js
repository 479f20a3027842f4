"use strict";
// The Gmail-like IMAP peer of the tests: hoodiecrow on 127.0.0.1 (port 0: the system picks one,
// written to stdout as "port <n>"), with the extensions Gmail offers and the storage of a JSON file.
//   node server.js <storage.json> <user> <password-file>
// It ends when its standard input closes, so it never outlives the test that started it.
var fs = require("fs");
var hoodiecrow = require("hoodiecrow-imap");

var storage = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
var user = process.argv[3];
var password = fs.readFileSync(process.argv[4], "utf8").trim();

// Labels as Gmail writes them: system labels and labels with characters outside an atom are
// quoted strings ("\\Inbox"), the others atoms.
// The capability itself is ours to announce: hoodiecrow's plug-in adds the items but not the name.
function gmailLabels(server) {
    server.registerCapability("X-GM-EXT-1");
    function item(label) {
        return /^[A-Za-z0-9_.\-\/\[\]]+$/.test(label) ? { type: "ATOM", value: label } : { type: "STRING", value: label };
    }
    server.fetchHandlers["X-GM-LABELS"] = function(connection, message) {
        return (message["X-GM-LABELS"] || []).map(item);
    };
    // A label store answers with the message's labels written the same way (hoodiecrow's own
    // answer writes "\\Inbox" as a bare atom, which is not IMAP).
    function store(change) {
        return function(connection, message, flags, index, parsed, data) {
            var labels = message["X-GM-LABELS"] = message["X-GM-LABELS"] || [];
            if (change === "set") labels.length = 0;
            flags.forEach(function(flag) {
                flag = (flag && flag.value || flag).toString();
                if (change === "remove") server.removeFlag(labels, flag); else server.ensureFlag(labels, flag);
            });
            var answer = [{ type: "ATOM", value: "X-GM-LABELS" }, labels.map(item)];
            if ((parsed.command || "").toUpperCase() === "UID STORE") answer.push({ type: "ATOM", value: "UID" }, message.uid);
            connection.send({ tag: "*", attributes: [index, { type: "ATOM", value: "FETCH" }, answer] },
                "FLAG UPDATE", parsed, data, message);
        };
    }
    server.storeHandlers["X-GM-LABELS"] = store("set");
    server.storeHandlers["+X-GM-LABELS"] = store("add");
    server.storeHandlers["-X-GM-LABELS"] = store("remove");
}

var users = {};
users[user] = { password: password };
var server = hoodiecrow({
    plugins: ["ENABLE", "CONDSTORE", "UIDPLUS", "SPECIAL-USE", "LITERALPLUS", "X-GM-EXT-1", "UNSELECT", gmailLabels],
    storage: storage,
    users: users
});
server.server.listen(0, "127.0.0.1", function() {
    process.stdout.write("port " + server.server.address().port + "\n");
});
process.stdin.on("end", function() { process.exit(0); });
process.stdin.resume();
