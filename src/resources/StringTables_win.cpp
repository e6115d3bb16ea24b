#include "resources/StringTables.h"

// On Windows the module's tables are its string-table resources, which the build writes from the
// same tables (src/module/StringTableRc.cpp): there is nothing to register.
void RegisterModuleStringTables() {}
