/*
 * Hands callers one shared services slot, built on first use.
 */
#include "src/mail_hooks/CVSmartMailboxServices.h"

CVServiceSlot<CVSmartMailboxServices>& CVSmartMailboxServicesSlot() {
    static CVServiceSlot<CVSmartMailboxServices> slot("CVSmartMailboxServices");
    return slot;
}
