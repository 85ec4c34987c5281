/*
 * Converts between knob positions, dial angles and screen points. Limit sets the two stops, and
 * positions map linearly between them. Mouse points become angles clamped to the stops, and
 * KnobDragAngle keeps a drag from crossing the dead zone.
 */
#include "panel/controls/knob_geometry.h"

#include "panel/core/rounding.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace cvpanel {

KnobStops KnobStopsForLimit(int limit) {
    // Limit 25 gives min = pi/4, an eighth of a turn past straight down, and max = 7pi/4, placed
    // symmetrically about the bottom.
    const double min = limit * std::numbers::pi / 100.0;
    return {min, 2.0 * std::numbers::pi - min};
}

double KnobAngleForPosition(const KnobStops& stops, std::int32_t position, std::int32_t min, std::int32_t max) {
    const double range = static_cast<double>(max) - min;
    return stops.min + (static_cast<double>(position) - min) / range * stops.span();
}

std::int32_t KnobPositionForAngle(const KnobStops& stops, double angle, std::int32_t min, std::int32_t max) {
    const double range = static_cast<double>(max) - min;
    return RoundToInt32((angle - stops.min) / stops.span() * range + min);
}

double KnobMouseAngle(const KnobStops& stops, QPointF centre, QPointF mouse) {
    // atan2 lies in (-pi, pi], and adding pi shifts it into the knob's convention. A point
    // straight left gives -pi/2 + pi, a quarter turn. A point straight up gives 0 + pi, a half
    // turn.
    const double angle = std::atan2(mouse.x() - centre.x(), centre.y() - mouse.y()) + std::numbers::pi;
    return std::clamp(angle, stops.min, stops.max);
}

double KnobDragAngle(const KnobStops& stops, double previous, double next) {
    constexpr double kQuarter = std::numbers::pi / 2;
    constexpr double kHalf = std::numbers::pi;
    constexpr double kThreeQuarters = 3 * std::numbers::pi / 2;
    // A jump from the low side straight to the high side can only have passed through the dead
    // zone, so it is held at the stop.
    if (previous < kQuarter && next > kHalf) return stops.min;
    if (previous > kThreeQuarters && next < kHalf) return stops.max;
    return next;
}

QPoint KnobPointerPoint(QPointF centre, double radius, double angle) {
    return {RoundToInt32(centre.x() - radius * std::sin(angle)), RoundToInt32(centre.y() + radius * std::cos(angle))};
}

}  // namespace cvpanel
