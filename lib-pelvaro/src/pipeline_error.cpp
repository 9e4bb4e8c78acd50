#include "pelvaro/conf/errors.hpp"
#include "pelvaro/engine/pipeline.hpp"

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
            return "LaneConfiguration(" + conf::debug_quote(message) + ")";
        case Kind::LaneThreadSpawn:
            return "LaneThreadSpawn(" + conf::debug_quote(message) + ")";
    }
    return message;
}

}  // namespace pelvaro::engine
