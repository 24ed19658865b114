// Opening store modules (store_module.h) on first use.
//
// The module of kind K is the file libkelto-K.so.MAJOR in the folder
// KELTO_STORE_MODULE_DIR names (read with secure_getenv, so never by a setuid
// program), else in kelto-modules/ beside the shared object this code is part
// of (dladdr). It is loaded only when it and every folder on its real path
// belong to root or this process's user and no one else may write them;
// otherwise its locations answer errSecNotAvailable saying why. A program
// that links a store in (the tests' static build: store_modules_builtin.cpp)
// uses that copy and opens no file.
//
// Threads: any thread may call at any time; a module is opened once per
// process and never closed (its stores and their threads live until exit).
#pragma once

#include "platform/stores/store_module.h"

#include <string>

namespace kelto::platform {

// The table of the module of `kind`, or null with `why` telling what is
// missing (the loader's own words: a file not found, a library it needs).
const StoreModuleTable* storeModule(const std::string& kind, std::string* why);

// The host every module is attached to: its calls land in this library's
// per-thread status (last_status.h).
const StoreModuleHost& libraryHost();

// The stores linked into this program, by kind; null when none (the shared
// library links none: store_modules_none.cpp).
const StoreModuleTable* builtinStoreModule(const std::string& kind);

}  // namespace kelto::platform
