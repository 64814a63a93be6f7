// Symbol visibility for the host layer's public classes. Plug-ins may build
// with hidden visibility; every class whose identity (type info, function-local
// statics such as the factory registries) must be one across all loaded
// libraries carries CORVANE_EXPORT.
#ifndef CORVANE_UTIL_EXPORT_H
#define CORVANE_UTIL_EXPORT_H

#define CORVANE_EXPORT __attribute__((visibility("default")))

#endif
