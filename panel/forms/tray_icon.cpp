/*
 * Puts the program's icon in the notification area and routes clicks on it to one callback.
 * AddTrayIcon uses QSystemTrayIcon when the tray is allowed and available, otherwise a small
 * window with a button; either path calls clicked_ with a mouse-message code. RemoveTrayIcon, also
 * run by the destructor, drops both and clears added_, so AddTrayIcon can be called again
 * afterwards. Balloons need the real tray.
 */
#include "panel/forms/tray_icon.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QWidget>

namespace cvpanel {

namespace {

// Codes passed to clicked_ for left and right button presses.
constexpr int kLeftButtonDown = 0x201;
constexpr int kRightButtonDown = 0x204;

}  // namespace

QIcon TrayIcon::ProgramIcon() {
    // A small mixer fader on a dark key: drawn, so it is crisp at any size.
    QIcon icon;
    // Each size is painted separately so every pixmap is drawn at its own resolution rather than
    // scaled.
    for (int size : {16, 22, 32, 48}) {
        QPixmap picture(size, size);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(0x20, 0x28, 0x38));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(0, 0, size, size), size / 5.0, size / 5.0);
        painter.setBrush(QColor(0xE0, 0xA0, 0x30));
        for (int i = 0; i < 3; ++i) {
            const double x = size * (0.22 + 0.28 * i);
            // For size 32: i=0 gives x 7.04, y 8; i=1 gives x 16, y 20.8 (since 2 % 3 is 2); i=2
            // gives x 24.96, y 14.4 (since 4 % 3 is 1), so the three fader knobs sit at different
            // heights.
            const double y = size * (0.25 + 0.2 * ((i * 2) % 3));
            painter.drawRect(QRectF(x, size * 0.15, size * 0.06, size * 0.7));
            painter.drawRect(QRectF(x - size * 0.07, y, size * 0.2, size * 0.12));
        }
        icon.addPixmap(picture);
    }
    return icon;
}

TrayIcon::TrayIcon(std::function<void(int)> clicked, bool allowTray)
    : clicked_(std::move(clicked)), allowTray_(allowTray) {}

TrayIcon::~TrayIcon() { RemoveTrayIcon(); }

bool TrayIcon::AddTrayIcon(const QString& tooltip) {
    // A repeated call keeps the first tooltip and icon; call RemoveTrayIcon first to change them.
    if (added_) return true;
    tooltip_ = tooltip.left(127);
    if (allowTray_ && QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = std::make_unique<QSystemTrayIcon>(ProgramIcon());
        tray_->setToolTip(tooltip_);
        // Only a left click (Trigger) and a context click reach clicked_; double and middle clicks
        // call nothing.
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
            if (why == QSystemTrayIcon::Trigger) clicked_(kLeftButtonDown);
            if (why == QSystemTrayIcon::Context) clicked_(kRightButtonDown);
        });
        tray_->show();
        added_ = tray_->isVisible() || QSystemTrayIcon::isSystemTrayAvailable();
        return added_;
    }
    // No tray on this desktop: a small window offers the same menu.
    fallback_ = std::make_unique<QWidget>();
    fallback_->setObjectName("trayFallback");
    fallback_->setWindowTitle("Corvel MK");
    fallback_->setWindowIcon(ProgramIcon());
    fallback_->setToolTip(tooltip_);
    auto* layout = new QHBoxLayout(fallback_.get());
    auto* button = new QToolButton(fallback_.get());
    button->setObjectName("trayButton");
    button->setIcon(ProgramIcon());
    button->setIconSize(QSize(32, 32));
    button->setText(tooltip_);
    button->setToolTip(tooltip_);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    layout->addWidget(button);
    // The fallback's button only reports the left-button code.
    QObject::connect(button, &QToolButton::clicked, this, [this] { clicked_(kLeftButtonDown); });
    fallback_->show();
    added_ = true;
    return true;
}

void TrayIcon::RemoveTrayIcon() {
    // Hiding before the reset takes the icon off the tray before the object is destroyed.
    if (tray_) tray_->hide();
    tray_.reset();
    fallback_.reset();
    added_ = false;
}

void TrayIcon::ShowBalloon(const QString& title, const QString& text, int timeoutMs) {
    // With the fallback window, or before AddTrayIcon, balloons are silently dropped; the title is
    // cut to 63 characters and the text to 255.
    if (!added_ || !tray_) return;
    tray_->showMessage(title.left(63), text.left(255), QSystemTrayIcon::Information, timeoutMs);
}

QWidget* TrayIcon::FallbackWindow() const { return fallback_.get(); }

}  // namespace cvpanel
