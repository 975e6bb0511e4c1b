#include "compile/artifact_install.h"

#include <dlfcn.h>
#include <unistd.h>

#include "platform/platform.h"

namespace vexang {

namespace {

void remove_temporary(char*& path) {
    if (!path) return;
    unlink(path);
    engine_free(path);
    path = nullptr;
}

}  // namespace

void artifact_release(KernelArtifact* a) {
    if (a->module_or_base) {
        if (processor_kind_is_machine_code(a->kind)) {
            platform::pages_free(a->module_or_base, static_cast<size_t>(a->mapped_size));
            a->mapped_size = 0;
        } else {
            dlclose(a->module_or_base);
        }
        a->module_or_base = nullptr;
        a->entry = nullptr;
    }
    remove_temporary(a->temp_source_path);
    remove_temporary(a->temp_library_path);
}

}  // namespace vexang
