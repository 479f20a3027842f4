// mailhost: the host mail program stand-in that loads the plug-in bundle (platform/mailhost).
#include "platform/mailhost/MailHost.h"

int main(int argc, char** argv) { return mailhost::runMailHost(argc, argv); }
