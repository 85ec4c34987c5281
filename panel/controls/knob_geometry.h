// The knob's geometry. Angles are measured from straight down, clockwise on the screen: down 0, left a quarter
// turn, up a half turn, right three quarters. The dead zone at the bottom is Limit hundredths of a half turn on
// either side of straight down.
#pragma once

#include <QPoint>
#include <QPointF>

#include <cstdint>

namespace cvpanel {

struct KnobStops {
    double min;  // the angle of Min
    double max;  // the angle of Max
    double span() const { return max - min; }
};

// Limit must lie in 0..99 so that the stops do not meet.
KnobStops KnobStopsForLimit(int limit);

double KnobAngleForPosition(const KnobStops& stops, std::int32_t position, std::int32_t min, std::int32_t max);
// The position nearest to `angle` (ties to even).
std::int32_t KnobPositionForAngle(const KnobStops& stops, double angle, std::int32_t min, std::int32_t max);

// The angle of the mouse seen from the centre, clamped to the stops.
double KnobMouseAngle(const KnobStops& stops, QPointF centre, QPointF mouse);
// While dragging the pointer does not jump across the dead zone: from below a quarter turn to above a half turn
// it stops at the minimum, from above three quarters to below a half at the maximum.
double KnobDragAngle(const KnobStops& stops, double previous, double next);

// The point at `radius` from the centre along `angle`, each coordinate rounded to nearest, ties to even.
QPoint KnobPointerPoint(QPointF centre, double radius, double angle);

}  // namespace cvpanel
