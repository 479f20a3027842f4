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

// Copies as Gmail makes them: a message is one message with labels, and a folder shows the
// messages carrying its label. A copy into a folder adds that folder's label to the same message
// (its other labels, its flags and its arrival date kept); a copy into a folder that already shows
// the message changes nothing and names the instance there; a move does that and takes the source
// folder's label away; a message expunged from a folder loses that folder's label. (hoodiecrow's
// own COPY appends a new message that has the target's label alone.)
function gmailCopies(server) {
    server.registerCapability("MOVE");
    function labelOf(mailbox) {
        if (mailbox.path.toUpperCase() === "INBOX") return "\\Inbox";
        var special = [].concat(mailbox["special-use"] || []);
        return special.length ? special[0] : mailbox.path;
    }
    // The folder instances of one message share its labels.
    function copyInto(connection, mailbox, message) {
        message["X-GM-LABELS"] = message["X-GM-LABELS"] || [];
        var shown = mailbox.messages.filter(function(other) {
            return other === message || (message["X-GM-MSGID"] && other["X-GM-MSGID"] === message["X-GM-MSGID"]);
        })[0];
        if (shown) {
            server.ensureFlag(shown["X-GM-LABELS"] = shown["X-GM-LABELS"] || [], labelOf(mailbox));
            return shown;
        }
        var made = connection.server.appendMessage(mailbox, [].concat(message.flags || []), message.internaldate,
            message.raw, connection).message;
        made["X-GM-MSGID"] = message["X-GM-MSGID"];
        made["X-GM-LABELS"] = message["X-GM-LABELS"];
        server.ensureFlag(made["X-GM-LABELS"], labelOf(mailbox));
        return made;
    }
    function refuse(connection, parsed, data, command, text) {
        connection.send({ tag: parsed.tag, command: command, attributes: [{ type: "TEXT", value: text }] },
            "INVALID COMMAND", parsed, data);
    }
    function handler(name, byUID, move) {
        return function(connection, parsed, data, callback) {
            var attributes = parsed.attributes || [];
            if (attributes.length !== 2 || !attributes[0] || ["ATOM", "SEQUENCE"].indexOf(attributes[0].type) < 0 ||
                !attributes[1] || ["ATOM", "STRING"].indexOf(attributes[1].type) < 0) {
                refuse(connection, parsed, data, "BAD", name + " expects sequence set and a mailbox name");
                return callback();
            }
            if (connection.state !== "Selected") {
                refuse(connection, parsed, data, "BAD", "Select mailbox first");
                return callback();
            }
            var mailbox = connection.server.getMailbox(attributes[1].value);
            if (!mailbox) {
                refuse(connection, parsed, data, "NO", "[TRYCREATE] Target mailbox does not exist");
                return callback();
            }
            var messages = connection.server.getMessageRange(connection.selectedMailbox, attributes[0].value, byUID)
                .map(function(entry) { return entry[1]; });
            var extra = { mailbox: mailbox, sourceUids: [], targetUids: [] };
            messages.forEach(function(message) {
                extra.sourceUids.push(message.uid);
                extra.targetUids.push(copyInto(connection, mailbox, message).uid);
            });
            if (!move) {
                connection.send({ tag: parsed.tag, command: "OK", attributes: [{ type: "TEXT", value: name + " completed" }] },
                    byUID ? "UID COPY" : "COPY", parsed, data, extra);
                return callback();
            }
            connection.send({ tag: "*", command: "OK", attributes: [], skipResponse: true },
                byUID ? "UID MOVE COPYUID" : "MOVE COPYUID", parsed, data, extra);
            connection.expungeSpecificMessages(connection.selectedMailbox, messages, false, true);
            connection.send({ tag: parsed.tag, command: "OK", attributes: [{ type: "TEXT", value: name + " completed" }] },
                byUID ? "UID MOVE OK" : "MOVE OK", parsed, data);
            callback();
        };
    }
    server.setCommandHandler("COPY", handler("COPY", false, false));
    server.setCommandHandler("UID COPY", handler("UID COPY", true, false));
    server.setCommandHandler("MOVE", handler("MOVE", false, true));
    server.setCommandHandler("UID MOVE", handler("UID MOVE", true, true));
    // An expunge takes the folder's label from the messages it removes (the connection class is
    // not exported: its prototype is reached through the first connection that runs a command).
    var find = server.getCommandHandler;
    server.getCommandHandler = function(command) {
        var found = find.call(server, command);
        if (!found) return found;
        return function(connection) {
            var proto = Object.getPrototypeOf(connection);
            if (!proto.gmailExpunge) {
                proto.gmailExpunge = proto.expungeSpecificMessages;
                proto.expungeSpecificMessages = function(mailbox, which) {
                    var removed = Array.isArray(which) ? which : mailbox.messages.filter(which);
                    removed = removed.filter(function(message) { return mailbox.messages.indexOf(message) >= 0; });
                    var result = proto.gmailExpunge.apply(this, arguments);
                    removed.forEach(function(message) {
                        if (message["X-GM-LABELS"]) server.removeFlag(message["X-GM-LABELS"], labelOf(mailbox));
                    });
                    return result;
                };
            }
            return found.apply(this, arguments);
        };
    };
}

var users = {};
users[user] = { password: password };
var server = hoodiecrow({
    plugins: ["ENABLE", "CONDSTORE", "UIDPLUS", "SPECIAL-USE", "LITERALPLUS", "X-GM-EXT-1", "UNSELECT", gmailLabels,
        gmailCopies],
    storage: storage,
    users: users
});
server.server.listen(0, "127.0.0.1", function() {
    process.stdout.write("port " + server.server.address().port + "\n");
});
process.stdin.on("end", function() { process.exit(0); });
process.stdin.resume();
