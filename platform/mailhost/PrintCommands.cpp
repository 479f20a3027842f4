/*
 * Renders a library message as its print page and writes it to a file, as a picture or as markup
 * depending on the file's ending. The command finds the message and resolves the path,
 * printMessageToFile makes the page, and either route hands the result to a replacing write.
 */
#include "platform/mailhost/PrintCommands.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/appkit/Image.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/PrintingHTMLGenerator.h"
#include "platform/webkit/WebView.h"

namespace mailhost {

namespace {

constexpr double kPageWidth = 800;

bool writePNG(const std::string& html, const std::string& path, std::string* error) {
    auto image = webkit::WebView::imageOfPage(html, kPageWidth, 200);
    // The temporary name extends the target's, so both lie in the same folder. mkstemp overwrites
    // the X's in this string, which afterwards holds the real name; the descriptor is not needed
    // and is closed.
    std::string temporary = path + ".print.XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        if (error) *error = "cannot write \"" + path + "\"";
        return false;
    }
    ::close(fd);
    // The order matters: the target is replaced only once a picture exists and has been written in
    // full. A failure at any of the three steps removes the temporary file and gives the same
    // error.
    if (!image || !image->writePNG(temporary) || !ns::replaceFileWithTemporary(temporary, path)) {
        ::unlink(temporary.c_str());
        if (error) *error = "cannot write \"" + path + "\"";
        return false;
    }
    return true;
}

}  // namespace

bool printMessageToFile(const mail::MessageRef& message, const std::string& path, std::string* error) {
    // The ending is compared with case, so "page.PNG" is refused. This comes before the page is
    // generated, so a wrong name costs no rendering.
    const bool png = path.ends_with(".png"), html = path.ends_with(".html");
    if (!png && !html) {
        if (error) *error = "only PNG pictures and HTML markup are written: the file must end in .png or .html";
        return false;
    }
    const std::string page = mail::PrintingHTMLGenerator::make(message)->printPageHTML();
    if (html) {
        if (ns::replaceFile(path, page)) return true;
        if (error) *error = "cannot write \"" + path + "\"";
        return false;
    }
    return writePNG(page, path, error);
}

void addPrintCommands(CommandRegistry& commands) {
    commands.add("print", "print message <id> to \"<file.png|file.html>\"", [](const CommandLine& command) {
        std::string error;
        if (!command.keyword(1, "message", &error)) return CommandResult::failure(error);
        auto id = command.integer(2, &error);
        if (!id) return CommandResult::failure(error);
        if (!command.keyword(3, "to", &error)) return CommandResult::failure(error);
        auto path = command.string(4, &error);
        if (!path) return CommandResult::failure(error);
        if (command.size() != 5) return CommandResult::failure("unexpected text after the file name");
        // Zero and negative ids are stopped before the cast, which would turn -1 into a huge
        // unsigned id.
        auto message = *id > 0 ? mail::LibraryMessages::messageWithLibraryID(static_cast<uint64_t>(*id)) : nullptr;
        if (!message) return CommandResult::failure("no message " + std::to_string(*id));
        // Work waiting on the main run loop is run first, so the page is made from the state it
        // leaves.
        ns::RunLoop::main().runUntilIdle();
        // A relative name lies in the caller's folder, as the caller meant it.
        const std::string file = callerFilePath(*path);
        if (!printMessageToFile(message, file, &error)) return CommandResult::failure(error);
        // Answers the resolved path, so the caller learns where a relative name ended up.
        return CommandResult::success(ns::Value(file));
    });
}

}  // namespace mailhost
