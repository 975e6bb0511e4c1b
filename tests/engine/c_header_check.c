/* The C interface header must stay valid C11: compiled as part of every test build. */
#include "vexaNG/apiNG.h"

int vexa_c_header_check(void) { return (int)sizeof(DecodedEntry); }
