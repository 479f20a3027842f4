#pragma once
// Control commands of Exchange accounts, against the account's server:
//   sync "<mailbox>"           for a mailbox of an Exchange account: the folder's items with the
//                              fields a metadata fetch asks for reach the library as one metadata
//                              batch (so server tags reach the messages); answers the item count.
//                              Other mailboxes go to the "sync" registered before, if any.
//   server items "<folder>"    the items of the folder as the server holds them, read through the
//                              Exchange mailbox of that name: [{"id", "categories" (null: none),
//                              "properties": {"<PropertyName>": "<value>"}}]
// Both name a mailbox of the library by name or URL; one that is not an Exchange account's, a
// missing password file or a server that refuses gives an error and changes nothing.
namespace mailhost {

class HostLibrary;

void addExchangeCommands(HostLibrary& library);

}  // namespace mailhost
