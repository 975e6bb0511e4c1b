// Registration of the module's four recording-flag bytes when the library loads. The engine is a
// DT_NEEDED dependency of the module, so its own static initialisation (the flag registry) has run
// before this; the exit handlers queued here run before the engine's (reverse order of queuing),
// and the engine's registry object itself is never destroyed.
#include <cstdlib>

#include "core/recording_flags.h"
#include "vexaNG/apiNG.h"

namespace vexa_py {

constinit RecordingFlag lifetimeFlag{0};
constinit RecordingFlag recordFlag{0};

namespace {

// Registered and unregistered like the two above, tested by nothing.
uint8_t g_spareFlagA = 0;
uint8_t g_spareFlagB = 0;

void unregisterLifetime() { VEXAPI_Ctl_UnregisterRecordingFlag(&lifetimeFlag.byte); }
void unregisterRecord() { VEXAPI_Ctl_UnregisterRecordingFlag(&recordFlag.byte); }
void unregisterSpareA() { VEXAPI_Ctl_UnregisterRecordingFlag(&g_spareFlagA); }
void unregisterSpareB() { VEXAPI_Ctl_UnregisterRecordingFlag(&g_spareFlagB); }

struct FlagRegistration {
    FlagRegistration() {
        VEXAPI_Ctl_RegisterRecordingFlag(&lifetimeFlag.byte);
        std::atexit(unregisterLifetime);
        VEXAPI_Ctl_RegisterRecordingFlag(&recordFlag.byte);
        std::atexit(unregisterRecord);
        VEXAPI_Ctl_RegisterRecordingFlag(&g_spareFlagA);
        std::atexit(unregisterSpareA);
        VEXAPI_Ctl_RegisterRecordingFlag(&g_spareFlagB);
        std::atexit(unregisterSpareB);
    }
};

const FlagRegistration g_flagRegistration;

}  // namespace
}  // namespace vexa_py
