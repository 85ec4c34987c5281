#include "panel/controls/t_level_meter.h"

#include "panel/controls/delphi_color.h"
#include "panel/controls/picture_painter.h"

#include <QCoreApplication>
#include <QPainter>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace cvpanel {
namespace {

// Ids of decay timers, never reused, so a tick still queued from a stopped timer cannot pass for a new one's.
int NextTimerId() {
    static std::atomic<int> next{0};
    return ++next;
}

}  // namespace

int LevelMeterBar(int level, int levelMax) {
    if (level <= 0 || levelMax <= 0) return 0;
    const double bar = kLevelMeterBarMax * std::log(1.0 + 25.0 * level / levelMax) / std::log(26.0);
    return std::min(kLevelMeterBarMax, static_cast<int>(std::nearbyint(bar)));
}

TLevelMeter::TLevelMeter(QWidget* parent) : QWidget(parent) {
    resize(12, 164);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

TLevelMeter::~TLevelMeter() { stopDecayTimer(); }

void TLevelMeter::loaded() {
    loading_ = false;
    updateTimer();
    update();
}

int TLevelMeter::lumiCount() const { return MeterLedCount(size()); }

int TLevelMeter::lumiColor(int index) const {
    const int fromTop = lumiCount() - 1 - index;
    if (fromTop < numLumisRed_) return kDelphiRed;
    if (fromTop < numLumisRed_ + numLumisOrange_) return kDelphiOrange;
    return kDelphiLime;
}

void TLevelMeter::setLevel(int level) {
    level_ = level;
    const int count = lumiCount();
    const int top = static_cast<int>(
        std::nearbyint(static_cast<double>(LevelMeterBar(level, levelMax_)) * count / kLevelMeterBarMax));
    if (top < lit_ || top == 0) return;
    const bool changed = top != lit_ || top != peak_;
    lit_ = top;
    if (top >= peak_) {
        peak_ = top;
        holdLeft_ = holdTicks();
    }
    if (changed) update();
}

void TLevelMeter::setLevelMax(int levelMax) { levelMax_ = std::max(1, levelMax); }

void TLevelMeter::setNumLumisRed(int count) {
    numLumisRed_ = std::max(0, count);
    update();
}

void TLevelMeter::setNumLumisOrange(int count) {
    numLumisOrange_ = std::max(0, count);
    update();
}

void TLevelMeter::setTimerEnable(bool enable) {
    timerEnable_ = enable;
    updateTimer();
}

void TLevelMeter::setTimerInterval(quint16 intervalMs) {
    // A period of 0 would divide the hold time by zero and spin the timer.
    intervalMs = std::max<quint16>(1, intervalMs);
    if (intervalMs == timerInterval_) return;
    timerInterval_ = intervalMs;
    if (timerRunning()) {
        stopDecayTimer();
        startDecayTimer();
    }
}

int TLevelMeter::holdTicks() const { return levelMaxHold_ / timerInterval_; }

void TLevelMeter::updateTimer() {
    // The timer runs only while enabled and while the meter sits on a window.
    const bool wanted = timerEnable_ && parentWidget() != nullptr;
    if (wanted && !timerRunning()) startDecayTimer();
    if (!wanted && timerRunning()) stopDecayTimer();
}

void TLevelMeter::startDecayTimer() {
    const int id = NextTimerId();
    timerId_ = id;
    // Like the multimedia timer it stands for, the tick only posts a message; the meter handles it in turn.
    ticks_ = ControlClock::current().startPeriodic(timerInterval_, [this, id] {
        QCoreApplication::postEvent(this, new TickEvent(id));
    });
}

void TLevelMeter::stopDecayTimer() { ticks_.reset(); }

bool TLevelMeter::event(QEvent* event) {
    if (event->type() == kTickEvent) {
        const auto* tickEvent = static_cast<TickEvent*>(event);
        // A tick still queued from a timer that was stopped or restarted is not ours.
        if (!timerRunning() || tickEvent->timerId() == timerId_) tick();
        return true;
    }
    if (event->type() == QEvent::ParentChange) updateTimer();
    return QWidget::event(event);
}

void TLevelMeter::tick() {
    bool changed = false;
    // The top LED goes off; the peak LED is drawn on its own and stays until its hold runs out.
    if (lit_ > 0) {
        --lit_;
        changed = true;
    }
    if (peak_ > 0 && --holdLeft_ <= 0) {
        peak_ = 0;
        holdLeft_ = 0;
        changed = true;
    }
    if (changed) update();
}

void TLevelMeter::clampToColumn() {
    const int count = lumiCount();
    lit_ = std::min(lit_, count);
    if (peak_ > count) peak_ = count;
}

void TLevelMeter::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    clampToColumn();
}

void TLevelMeter::paintEvent(QPaintEvent*) {
    const int count = lumiCount();
    std::vector<QColor> colours;
    colours.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) colours.push_back(ColorFromDelphi(lumiColor(i)));
    const qreal ratio = devicePixelRatioF();

    QPainter painter(this);
    painter.drawPixmap(0, 0, PaintMeterStrip(colours, false, size(), ratio));
    const QPixmap on = PaintMeterStrip(colours, true, size(), ratio);
    if (lit_ > 0) {
        painter.save();
        painter.setClipRect(QRect(0, MeterLedRect(lit_ - 1, size()).top(), width(), height()));
        painter.drawPixmap(0, 0, on);
        painter.restore();
    }
    if (peak_ > 0) {
        painter.setClipRect(MeterLedRect(peak_ - 1, size()));
        painter.drawPixmap(0, 0, on);
    }
}

}  // namespace cvpanel
