// The engine's own words for its faults: English, for developers and test output. Users see
// what the program makes of the kind and its facts.

#include <string>

#include "deltaforge/delta.hpp"

namespace deltaforge {
namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when PatchStream gains a value. PatchStream::none breaks out to the generic word after the
// switch.
const char* stream_name(PatchStream stream) {
  switch (stream) {
    case PatchStream::control: return "control stream";
    case PatchStream::diff: return "diff stream";
    case PatchStream::extra: return "extra stream";
    case PatchStream::none: break;
  }
  return "stream";
}

// The stream matters to three kinds only, those whose text starts with the stream's name:
// stream_cut_off with PatchStream::diff gives "diff stream is cut off". The other kinds ignore it.
// A kind without a case of its own falls through to "unknown fault".
std::string description(DeltaErrorKind kind, PatchStream stream) {
  const std::string in = stream_name(stream);
  switch (kind) {
    case DeltaErrorKind::patch_too_short: return "patch shorter than its header";
    case DeltaErrorKind::not_a_patch: return "no BSDIFF40 magic";
    case DeltaErrorKind::negative_header_field: return "negative length in the header";
    case DeltaErrorKind::streams_past_end: return "header's stream lengths run past the patch's end";
    case DeltaErrorKind::negative_run: return "negative length in a control triple";
    case DeltaErrorKind::run_past_new_size: return "control triple runs past the new size";
    case DeltaErrorKind::old_position_overflow: return "old position overflows";
    case DeltaErrorKind::stream_ends_early: return in + " ends early";
    case DeltaErrorKind::stream_corrupt: return in + " is corrupt";
    case DeltaErrorKind::stream_cut_off: return in + " is cut off";
    case DeltaErrorKind::record_cut_off: return "file record cut off";
    case DeltaErrorKind::record_overlong: return "bytes after the file record";
    case DeltaErrorKind::record_malformed: return "file record malformed";
    case DeltaErrorKind::record_version_unknown: return "file record of an unknown version";
    case DeltaErrorKind::wrong_old_file: return "old file is not the one the patch was made from";
    case DeltaErrorKind::already_patched: return "old file already is the patch's new file";
    case DeltaErrorKind::wrong_new_file: return "rebuilt file is not the one the patch was made to rebuild";
    case DeltaErrorKind::out_of_memory: return "out of memory";
    case DeltaErrorKind::internal: return "internal fault";
  }
  return "unknown fault";
}

}  // namespace

// Works out the text from the kind and the stream, then delegates, so both ways of construction
// set the fields in one place.
DeltaError::DeltaError(DeltaErrorKind kind, PatchStream stream) : DeltaError(kind, stream, description(kind, stream)) {}

// std::runtime_error keeps its own copy of the text, so what() stays valid after the temporary
// string passed in is gone.
DeltaError::DeltaError(DeltaErrorKind kind, PatchStream stream, const std::string& description)
    : std::runtime_error(description), kind_(kind), stream_(stream) {}

// For faults with no kind of their own: at_engine_boundary passes another exception's what()
// through here, and the prefix keeps it recognisable as internal.
DeltaError DeltaError::internal(const std::string& detail) {
  return {DeltaErrorKind::internal, PatchStream::none, "internal fault: " + detail};
}

}  // namespace deltaforge
