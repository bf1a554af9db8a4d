#pragma once
// Where a call leaves the engine, every failure becomes a DeltaError, as delta.hpp promises.

#include <exception>
#include <new>

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

// Runs `body`: running out of memory, and any other failure (a library's, a thread's that
// cannot start) leave as a DeltaError of kind out_of_memory or internal.
template <typename Body>
auto at_engine_boundary(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const DeltaError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw DeltaError(DeltaErrorKind::out_of_memory);
  } catch (const std::exception& failure) {
    throw DeltaError::internal(failure.what());
  }
}

}  // namespace deltaforge::detail
