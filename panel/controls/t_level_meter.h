// TLevelMeter: an LED level meter on a logarithmic scale, red at the top, orange below, green below that. A level
// lights the column up to its height; a periodic tick lets the column fall one LED at a time, while the highest
// LED stays lit as the peak for the hold time.
#pragma once

#include "panel/controls/control_clock.h"

#include <QEvent>
#include <QWidget>

#include <memory>

namespace cvpanel {

// Full scale of the logarithmic bar.
inline constexpr int kLevelMeterBarMax = 511;
// round(511 * log(1 + 25 v / levelMax) / log(26)), 0 for v <= 0, at most 511 for levels above full scale.
int LevelMeterBar(int level, int levelMax);

class TLevelMeter : public QWidget {
    Q_OBJECT
public:
    // The decay tick as it arrives from the periodic timer: the first user message + 1, naming its timer.
    static constexpr QEvent::Type kTickEvent = static_cast<QEvent::Type>(QEvent::User + 1);
    class TickEvent : public QEvent {
    public:
        explicit TickEvent(int timerId) : QEvent(kTickEvent), timerId_(timerId) {}
        int timerId() const { return timerId_; }

    private:
        int timerId_;
    };

    explicit TLevelMeter(QWidget* parent = nullptr);
    ~TLevelMeter() override;

    // Set-up from a window definition ends here. There is no designer in this program.
    void loaded();
    bool loading() const { return loading_; }

    int level() const { return level_; }
    // Lights the column up to the level's LED if that is above the lit top; a top at or above the peak becomes
    // the peak and restarts its hold.
    void setLevel(int level);
    int levelMax() const { return levelMax_; }
    void setLevelMax(int levelMax);  // at least 1
    int numLumisRed() const { return numLumisRed_; }
    void setNumLumisRed(int count);  // at least 0
    int numLumisOrange() const { return numLumisOrange_; }
    void setNumLumisOrange(int count);  // at least 0
    bool timerEnable() const { return timerEnable_; }
    void setTimerEnable(bool enable);
    quint16 timerInterval() const { return timerInterval_; }
    // At least 1 ms; restarts a running timer.
    void setTimerInterval(quint16 intervalMs);
    quint16 levelMaxHold() const { return levelMaxHold_; }
    void setLevelMaxHold(quint16 holdMs) { levelMaxHold_ = holdMs; }

    // The column as the meter shows it.
    int lumiCount() const;
    int litCount() const { return lit_; }
    // Index of the peak LED, -1 when none is held.
    int peakIndex() const { return peak_ - 1; }
    // LED colour (0x00BBGGRR) of LED `index`, counted from the bottom.
    int lumiColor(int index) const;
    // Whether the decay timer is running now, and the id its ticks carry.
    bool timerRunning() const { return ticks_ != nullptr; }
    int timerId() const { return timerId_; }

    QSize sizeHint() const override { return QSize(12, 164); }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateTimer();
    void startDecayTimer();
    void stopDecayTimer();
    void tick();
    int holdTicks() const;
    void clampToColumn();

    bool loading_ = true;
    int level_ = 0;
    int levelMax_ = 32767;
    int numLumisRed_ = 2;
    int numLumisOrange_ = 10;
    bool timerEnable_ = false;
    quint16 timerInterval_ = 50;
    quint16 levelMaxHold_ = 2000;

    int lit_ = 0;   // LEDs lit from the bottom
    int peak_ = 0;  // 1-based peak LED, 0 for none
    int holdLeft_ = 0;
    std::unique_ptr<PeriodicTicks> ticks_;
    int timerId_ = 0;
};

}  // namespace cvpanel
