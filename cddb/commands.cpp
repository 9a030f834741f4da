#include "cddb/commands.h"

namespace cddb {

const Command *FindCommand(uint32_t code) {
    for (const Command &c : kCommands)
        if (c.code == code) return &c;
    return nullptr;
}

void FreeCommandData(uint32_t code, uintptr_t data) {
    const Command *command = FindCommand(code);
    if (!data || !command) return;
    switch (command->form) {
    case CommandForm::Plain: break;
    case CommandForm::Query: delete reinterpret_cast<CddbQueryBlock *>(data); break;
    case CommandForm::Read: delete reinterpret_cast<ReadArgsCopy *>(data); break;
    case CommandForm::Submit: delete reinterpret_cast<CddbSubmitData *>(data); break;
    }
}

} // namespace cddb
