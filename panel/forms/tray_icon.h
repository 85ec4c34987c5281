// The program's icon in the notification area, one per program: QSystemTrayIcon where the desktop has a tray;
// where it has none, a small window titled "Corvel MK" whose button opens the same menu. The tooltip is cut to
// 127 characters, a balloon's text to 255 and its title to 63.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QWidget;
class QToolButton;

namespace cvpanel {

class TrayIcon : public QObject {
    Q_OBJECT
public:
    // `clicked` is called for a left or right click on the icon (or the fallback window's button) with the
    // mouse message it stands for: 0x201 left button down, 0x204 right button down.
    TrayIcon(std::function<void(int mouseMessage)> clicked, bool allowTray = true);
    ~TrayIcon() override;

    // Adds the icon (or shows the fallback window); true when it is there. An icon already added gives true.
    bool AddTrayIcon(const QString& tooltip);
    void RemoveTrayIcon();
    // Only while the icon is added in a real tray.
    void ShowBalloon(const QString& title, const QString& text, int timeoutMs);

    bool Added() const { return added_; }
    bool UsesFallback() const { return fallback_ != nullptr; }
    QWidget* FallbackWindow() const;
    QString Tooltip() const { return tooltip_; }

    static QIcon ProgramIcon();

private:
    std::function<void(int)> clicked_;
    bool allowTray_;
    bool added_ = false;
    QString tooltip_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QWidget> fallback_;
};

}  // namespace cvpanel
