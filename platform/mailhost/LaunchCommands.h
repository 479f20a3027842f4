#pragma once
// Control commands for the host's launch moments, so that tests can replay them:
//   post "<notification>" [from background]   posts a notification with no object on the local
//                                              centre, on the main thread or from a new thread
//   complete deferred account initialization   runs the host's last account step again
namespace mailhost {
void addLaunchCommands();
}
