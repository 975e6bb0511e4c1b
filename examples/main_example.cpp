// The main example: prints the engine's version and records into a tape store.
// (Grows into a recorded model and its gradient as the engine's recording and replay land.)
#include <cstdio>

#include "vexaNG/apiNG.h"

int main() {
    std::printf("vexa-ng %s (ABI revision %d, tape IR version %d)\n", VEXAPI_Ctl_Version(),
                VEXAPI_Ctl_AbiRevision(), VEXAPI_Ctl_IRVersion());
    uint8_t flag = 0xFF;
    VEXAPI_Ctl_RegisterRecordingFlag(&flag);
    std::printf("recording flag while idle: %d, recording: %d, last error: %d\n", flag,
                VEXAPI_Ctl_IsRecording(), VEXAPI_Ctl_GetLastError());
    VEXAPI_Ctl_UnregisterRecordingFlag(&flag);
    return 0;
}
