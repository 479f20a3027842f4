/*
 * Decides by the start of the reason text whether an exception is logged, and writes its own debug
 * block for reasons it does not know.
 */
#include "src/bundle/CVExceptionFilter.h"

#include <sstream>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/CVThreadFlags.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string shortCallStack() {
    std::ostringstream out;
    // Each frame brings its own leading newline, so the stack begins on the line below
    // "BackTrace".
    for (const auto& frame : CVThread::abbreviatedCallStackSymbols()) out << "\n" << frame;
    return out.str();
}

}  // namespace

bool CVExceptionShouldBeLogged(const std::string& reason, const std::string& selfDescription) {
    if (startsWith(reason, "NSMutableRLEArray")) return false;
    if (startsWith(reason, "*** -[NSKeyedUnarchiver initForReadingWithData:]: incomprehensible archive")) return false;
    if (startsWith(reason, "### GPGMail:")) return true;
    std::ostringstream block;
    // Name and dictionary are those of the calling thread, so the block is useful only when called
    // where the exception arose.
    block << "----------- DEBUG ----------\nSelf: " << selfDescription << "\n Thread: " << ns::Thread::current().name()
          << "\nThreadDictionary: " << ns::Value(ns::Thread::current().threadDictionary()).description()
          << "\nBackTrace " << shortCallStack();
    ns::SystemLog::log("com.apple.mail", "NSLog", block.str());
    // The details have just been written, so the handler is told not to log them again.
    return false;
}
