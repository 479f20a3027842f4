#pragma once
// The host's "idle" waits for the tag saves: the background save queues and the tag database's
// writer. A script that sets tags and then reads rows or message files sees them written.
void CVAddTagSaveIdleWaiter();
