// Visibility of the plug-in's symbols. The library builds with hidden
// visibility; the factory entry points and the classes and functions offered
// to outside callers carry PARDRIFT_EXPORT.
#ifndef CORVANEPARDRIFT_EXPORT_H
#define CORVANEPARDRIFT_EXPORT_H

#define PARDRIFT_EXPORT __attribute__((visibility("default")))

#endif
