// Marks the names that the module exports. The module is built with hidden
// visibility, so everything not marked stays out of its dynamic symbol table.
#ifndef VORN_COMMON_TEV_EXPORT_H_
#define VORN_COMMON_TEV_EXPORT_H_

#define TEV_EXPORT __attribute__((visibility("default")))

#endif  // VORN_COMMON_TEV_EXPORT_H_
