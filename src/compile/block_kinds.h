// Whether a tape's compute blocks replay on the workspace family a backend id compiles for: a
// replay drives every block of the tree and stops at one whose supported kinds miss its
// workspace kind, so kernels of such a family could never run a whole replay of the tape.
#pragma once

#include "recording/tape.h"

namespace vexang {

struct CBNode;

// The first block (tree order of creation) that does not replay on the workspace kind of a
// dispatch tag; null when every block does, or when no workspace kind has that tag.
const CBNode* block_refusing_tag(const Tape* tape, u8 tag);

// Prints why a compile with backend id `id` was refused for the tape's block `node`: no segment
// was attempted.
void block_refusal_notice(u32 id, const CBNode* node);

}  // namespace vexang
