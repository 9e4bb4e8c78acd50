/*
 * Renders a PipelineError two ways: display gives a prefixed message for people, debug gives the
 * kind's name with the message quoted. A kind outside both switches falls through to the bare
 * message.
 */
#include "pelvaro/conf/errors.hpp"
#include "pelvaro/engine/pipeline.hpp"
#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::engine {

std::string PipelineError::display() const {
    switch (kind) {
        case Kind::LaneConfiguration:
            return "Lane configuration error: " + message;
        case Kind::LaneThreadSpawn:
            return "Failed to spawn lane thread: " + message;
    }
    return message;
}

std::string PipelineError::debug() const {
    switch (kind) {
        case Kind::LaneConfiguration:
            return "LaneConfiguration(" + utf8::quote(message) + ")";
        case Kind::LaneThreadSpawn:
            return "LaneThreadSpawn(" + utf8::quote(message) + ")";
    }
    return message;
}

}  // namespace pelvaro::engine
