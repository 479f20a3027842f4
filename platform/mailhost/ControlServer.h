#pragma once
// The control channel's Unix-domain socket. Each connection is read on a thread of its own, one
// line at a time; each line runs on the main run loop (CommandRegistry) and its reply goes back
// as one line. A client that goes away mid-command costs nothing but its reply.
//
// Lines of all clients run one at a time in the order they arrived, one per turn of the main run
// loop: a command that waits (running the loop until its work is done) never runs another
// client's command inside its wait. A connection's next line takes its turn once its line before
// has run, so a busy client takes its turn behind the others. A move or copy writes on the
// library's worker after its turn: meanwhile sets, gets, moves and copies of other messages are
// served, and every other line waits for it (see holdMessages); its client's next line waits for
// its reply. A reply that waits for something that need not hold the main thread
// (CommandResult::beforeReply: the commit of a change) waits on the connection's reply thread,
// while the main thread serves the next lines, the connection's own among them: the changes of
// lines that arrive while one is being committed are committed together. Replies go out in the
// order of their lines. When no thread or descriptor can be had for a new connection, it is
// answered kBusyReply and closed, and the channel takes connections again once it can.
//
// The channel may open early in the host's start: from beginStart until endStart, lines wait for the
// start to end (for at most startWaitSeconds, then they are answered that the host is still
// starting) and run in the order they arrived, while the commands given to answerWhileStarting
// (which must not need the main thread) are answered at once.
//
// The socket is made mode 0600 inside a folder that must belong to this user and be writable by
// no one else, nor any folder above it (judged on the opened folder, so a link is judged by its
// target); start() refuses otherwise, and refuses to replace anything at the socket's path but a
// stale socket of this user.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

class ControlServer {
public:
    ~ControlServer();

    // The code of start()'s error when the system refused the channel a thread (the process's limit),
    // rather than the socket or its folder being unusable.
    static constexpr long kNoThread = 2;
    bool start(const std::string& socketPath, ns::Error* error = nullptr);
    // Closes the listening socket and removes its file, once the replies that wait off the main
    // thread may go out (for at most a few seconds).
    void stop();

    // Called (on a connection thread, after the reply is written) when a command asked to quit.
    void setQuitHandler(std::function<void()> handler) { quitHandler_ = std::move(handler); }

    // Why folder may not hold the socket: "" when it is a folder of this user writable by no one else.
    static std::string unsafeFolderReason(const std::string& folder);

    // What a connection that cannot be served now is answered before it is closed.
    static constexpr const char* kBusyReply = "{\"ok\":false,\"error\":\"busy\"}";

    // The start, on the main thread: from beginStart (before start()) lines wait until endStart;
    // startStep names each step, for what answers during the start.
    static void beginStart(int steps);
    static void startStep(const std::string& what);
    static void endStart();
    // "step k of n: <step>" while the host starts, else "".
    static std::string startProgress();
    // Whether a client asked to quit during the start (its reply written): the start then ends.
    static bool quitAskedDuringStart();
    // A command answered at once while the host starts, off the main thread; a quit so answered
    // (CommandResult::quit) ends the start, and the lines waiting for it are answered that it ended.
    // Given before start().
    static void answerWhileStarting(const std::string& name, CommandHandler handler);
    // How long a line waits for the start to end: 300 s, or $CORVANE_START_WAIT_SECONDS.
    static double startWaitSeconds();

    // Runs one line on the main run loop in arrival order among all connections and answers its
    // reply (from any thread but the main one), waiting for its beforeReply on the calling thread.
    static CommandResult runInTurn(const std::string& line);
    // How many lines wait for their turn (not counting the one running).
    static size_t commandsWaiting();

    // On the main thread, by a command whose work goes on off the main thread once it has returned
    // (its reply waits for that work): until the answered release is called (once, from any
    // thread), lines that set, get, move or copy messages other than these are served beside that
    // work; any other line waits until no such work runs, and the lines after it wait behind it.
    static std::function<void()> holdMessages(std::vector<uint64_t> messageIDs);
    // From any thread: queues work to run on the main thread as a turn of its own, after the lines
    // waiting now, and returns at once (a long command's next step, once those lines are served).
    static void postInTurn(std::function<void()> work);
    // On the main thread: whether the running command came through the channel, so that its
    // client waits for its reply while its work goes on in later turns (postInTurn).
    static bool servesLineInTurn();
    // From off the main thread: runs work on the main thread as a turn of its own, ahead of the lines
    // waiting, and returns once it has run (the end of a command whose work went off the main
    // thread). On the main thread it runs at once.
    static void runOnMainInTurn(const std::function<void()>& work);

    // On the main thread, as a modal session begins. When a command is running, the session is
    // handed to the channel: that command's client is answered at once ({"modal": "<title>"}) and
    // the window commands that follow (windows, snapshot, click, choose, type, key) run inside the
    // session, one per turn as ever; any other line first ends the session through `cancel` and
    // runs once the command that opened it has ended. `isOpen` tells whether the session still
    // runs. False when no command runs, so no client can answer: the caller ends the session.
    static bool handModalSession(const std::string& title, std::function<bool()> isOpen, std::function<void()> cancel);

private:
    void acceptLoop();
    void serve(int fd);
    void refuseBusy(int fd);

    std::string path_;
    int listenFD_ = -1;
    int folderFD_ = -1;   // the checked folder the socket is bound in
    int reserveFD_ = -1;  // given up for a moment to answer kBusyReply when out of descriptors
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};
    std::function<void()> quitHandler_;
};

}  // namespace mailhost
