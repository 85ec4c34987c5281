/*
 * Tests TPicButton in its three styles: pbsTaster, down only while held; pbsRaster, which toggles;
 * and pbsRadio, grouped by parent or, with a nonzero group index, across the window. Clicks are
 * driven through real mouse events on a shown window. A ClickLog records the phase of the press in
 * which each OnClick ran and whether the button was down then. Further tests cover partner buttons
 * that follow each other while a link button is down, the face shown for hover, down and disabled,
 * owner pictures, hover ending across the window, and the painted default faces at double scale.
 */
#include "panel/controls/t_pic_button.h"
#include "panel/testing/qt_test_environment.h"

#include <QMouseEvent>

#include <memory>
#include <vector>

namespace cvpanel {
namespace {

// What OnClick saw, and when: 'p' during a press, 'r' during a release, 's' from setDown.
struct ClickLog {
    // One entry per OnClick: the phase at that moment and the sender's down state.
    std::vector<std::pair<char, bool>> clicks;
    // Press switches this around its mouse events and sets it back to 's' afterwards, so clicks
    // caused by setDown are marked 's'.
    char phase = 's';
    void attach(TPicButton& button) {
        // Several buttons can share one log; each attach replaces that button's OnClick.
        button.OnClick = [this](TPicButton* sender) { clicks.emplace_back(phase, sender->down()); };
    }
};

void Press(TPicButton& button, ClickLog* log = nullptr, Qt::MouseButton which = Qt::LeftButton) {
    if (log) log->phase = 'p';
    // Press and release both land at (5,5), inside the default 32 x 32 size.
    QTest::mousePress(&button, which, {}, QPoint(5, 5));
    if (log) log->phase = 'r';
    QTest::mouseRelease(&button, which, {}, QPoint(5, 5));
    if (log) log->phase = 's';
}

void Hover(TPicButton& button) {
    // A move with no buttons held, sent straight to the button, so hover starts without a real
    // pointer.
    QMouseEvent move(QEvent::MouseMove, QPointF(4, 4), button.mapToGlobal(QPointF(4, 4)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&button, &move);
}

QPixmap Solid(const QColor& colour) {
    QPixmap pixmap(32, 32);
    pixmap.fill(colour);
    return pixmap;
}

// A fresh button is still loading; style and group are set before loaded() ends that state.
TPicButton* MakeButton(QWidget* parent, TPicButtonStyle style, int group = 0) {
    auto* button = new TPicButton(parent);
    button->setButtonStyle(style);
    button->setGroupIndex(group);
    button->loaded();
    return button;
}

}  // namespace

class PicButtonTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QWidget> window_;

    QWidget* window() {
        // Replaces any earlier window; cleanup resets it after each test.
        window_ = std::make_unique<QWidget>();
        window_->resize(300, 200);
        return window_.get();
    }
    void showWindow() {
        window_->show();
        // Waits until the window is exposed before the mouse tests send events.
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

private slots:
    void cleanup() { window_.reset(); }

    void defaultsOfAFreshButton() {
        TPicButton button;
        QCOMPARE(button.size(), QSize(32, 32));
        QCOMPARE(button.down(), false);
        QCOMPARE(button.buttonStyle(), pbsTaster);
        QCOMPARE(button.groupIndex(), 0);
        QCOMPARE(button.allowAllUp(), false);
        QCOMPARE(button.displayOnly(), false);
        // A fresh button stays loading until loaded() is called, as MakeButton does.
        QVERIFY(button.loading());
    }

    void clickTimingByStyle_data() {
        QTest::addColumn<int>("style");
        QTest::addColumn<bool>("allowAllUp");
        QTest::addColumn<QString>("afterTwoClicks");  // phase and state of each OnClick, then the final state
        // Taster fires on release and is up again each time; raster fires on press, down and then
        // up; radio without all-up ignores the second press on a down button and fires nothing;
        // radio with all-up behaves as a toggle.
        QTest::newRow("taster fires once per click, on release") << int(pbsTaster) << false << "r0 r0 | up";
        QTest::newRow("raster fires on press for each change") << int(pbsRaster) << false << "p1 p0 | up";
        QTest::newRow("radio without all-up stays down") << int(pbsRadio) << false << "p1 | down";
        QTest::newRow("radio with all-up toggles") << int(pbsRadio) << true << "p1 p0 | up";
    }
    void clickTimingByStyle() {
        QFETCH(int, style);
        QFETCH(bool, allowAllUp);
        QFETCH(QString, afterTwoClicks);
        TPicButton* button = MakeButton(window(), TPicButtonStyle(style));
        button->setAllowAllUp(allowAllUp);
        showWindow();
        ClickLog log;
        log.attach(*button);
        Press(*button, &log);
        Press(*button, &log);
        QStringList seen;
        // Builds strings such as "p1 p0": the phase letter, then 1 for down or 0 for up.
        for (const auto& [phase, down] : log.clicks) seen << QString("%1%2").arg(phase).arg(int(down));
        QCOMPARE(seen.join(' ') + (button->down() ? " | down" : " | up"), afterTwoClicks);
    }

    void tasterIsDownWhileHeld() {
        TPicButton* button = MakeButton(window(), pbsTaster);
        showWindow();
        // Down follows the mouse button from press to release.
        QTest::mousePress(button, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(button->down());
        QCOMPARE(button->shownFace(), ButtonFace::Down);
        QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(!button->down());
    }

    void aDoubleClickIsTwoPresses() {
        TPicButton* toggle = MakeButton(window(), pbsRaster);
        showWindow();
        ClickLog log;
        log.attach(*toggle);
        // What the window system delivers for a double click: press, release, double click, release.
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                        QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
            // Releases carry no held button; the press and the double click carry the left button.
            const bool pressed = type != QEvent::MouseButtonRelease;
            QMouseEvent event(type, QPointF(5, 5), toggle->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                              pressed ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(toggle, &event);
        }
        // The double-click event acts as a second press: two toggles, ending up.
        QCOMPARE(log.clicks.size(), size_t(2));
        QVERIFY(!toggle->down());
    }

    void mouseIgnoredWhenDisplayOnlyOrNotTheLeftButton() {
        TPicButton* lamp = MakeButton(window(), pbsRaster);
        lamp->setDisplayOnly(true);
        TPicButton* other = MakeButton(window_.get(), pbsRaster);
        other->move(40, 0);
        showWindow();
        ClickLog log;
        log.attach(*lamp);
        log.attach(*other);
        Press(*lamp, &log);
        // A right button on a normal button and any press on a display-only one are both ignored:
        // no state change, no OnClick.
        Press(*other, &log, Qt::RightButton);
        QVERIFY(!lamp->down());
        QVERIFY(!other->down());
        QVERIFY(log.clicks.empty());
        // A display-only lamp is still switched by its owner.
        lamp->setDown(true);
        QCOMPARE(lamp->shownFace(), ButtonFace::Down);
    }

    void settingTheSameStateFiresNothing() {
        TPicButton* button = MakeButton(window(), pbsRaster);
        ClickLog log;
        log.attach(*button);
        button->setDown(false);
        QVERIFY(log.clicks.empty());
        // The first call changes the state and fires; the repeat finds it already down and fires
        // nothing.
        button->setDown(true);
        button->setDown(true);
        QCOMPARE(log.clicks.size(), size_t(1));
    }

    void radioGroupZeroIsTheSameParentAndReleasesSilently() {
        QWidget* top = window();
        auto* left = new QWidget(top);
        auto* right = new QWidget(top);
        TPicButton* a = MakeButton(left, pbsRadio);
        TPicButton* b = MakeButton(left, pbsRadio);
        TPicButton* elsewhere = MakeButton(right, pbsRadio);
        showWindow();
        ClickLog logA, logB;
        logA.attach(*a);
        logB.attach(*b);
        a->setDown(true);
        elsewhere->setDown(true);
        // Drops a's own click from its setDown, so only clicks caused by pressing b would show.
        logA.clicks.clear();
        Press(*b, &logB);
        QVERIFY(b->down());
        QVERIFY(!a->down());
        QCOMPARE(a->shownFace(), ButtonFace::Up);
        QVERIFY(logA.clicks.empty());  // pushed up silently
        QVERIFY(elsewhere->down());    // another parent is another group
    }

    void nonZeroGroupSpansTheWindow() {
        QWidget* top = window();
        auto* left = new QWidget(top);
        auto* right = new QWidget(top);
        // a and b share group 3 under different parents; the group 4 and group 0 buttons are
        // outside it.
        TPicButton* a = MakeButton(left, pbsRadio, 3);
        TPicButton* b = MakeButton(right, pbsRadio, 3);
        TPicButton* otherGroup = MakeButton(right, pbsRadio, 4);
        TPicButton* groupZero = MakeButton(left, pbsRadio, 0);
        a->setDown(true);
        otherGroup->setDown(true);
        groupZero->setDown(true);
        QVERIFY(a->down());  // group 0 does not reach a button of group 3
        // b going down releases a across parents, while the other groups stay down.
        b->setDown(true);
        QVERIFY(!a->down());
        QVERIFY(otherGroup->down());
        QVERIFY(groupZero->down());
    }

    void becomingARadioButtonEnforcesTheGroup() {
        QWidget* top = window();
        TPicButton* a = MakeButton(top, pbsRadio, 2);
        // A raster button in group 0; its own down state does not touch radio a.
        TPicButton* b = MakeButton(top, pbsRaster, 0);
        a->setDown(true);
        b->setDown(true);
        QVERIFY(a->down());  // a toggle is not in the group
        b->setButtonStyle(pbsRadio);
        QVERIFY(a->down());  // group 0 and group 2 differ
        // Joining group 2 while down pushes a up.
        b->setGroupIndex(2);
        QVERIFY(!a->down());
        QVERIFY(b->down());
        // A button that is up pushes nobody up when it joins.
        TPicButton* c = MakeButton(top, pbsRaster, 2);
        c->setButtonStyle(pbsRadio);
        QVERIFY(b->down());
    }

    void partnerFollowsOnlyWhileTheLinkIsDown() {
        QWidget* top = window();
        TPicButton* link = MakeButton(top, pbsRaster);
        TPicButton* a = MakeButton(top, pbsRaster);
        TPicButton* b = MakeButton(top, pbsRaster);
        // Each button points at the other, and both use the same link.
        a->setPartner(b);
        a->setLinkButton(link);
        b->setPartner(a);
        b->setLinkButton(link);
        ClickLog logB;
        logB.attach(*b);
        // The link is up, so a going down leaves b alone.
        a->setDown(true);
        QVERIFY(!b->down());
        link->setDown(true);
        // With the link down, a's change from up to down is copied to b.
        a->setDown(false);
        a->setDown(true);
        QVERIFY(b->down());
        QCOMPARE(logB.clicks.size(), size_t(1));  // the partners do not bounce the change back and forth
        b->setDown(false);
        // Following works both ways.
        QVERIFY(!a->down());
        delete b;  // a partner that is gone is simply not followed
        a->setDown(false);
        QVERIFY(!a->down());
    }

    void shownPictureFollowsTheState() {
        TPicButton* button = MakeButton(window(), pbsRaster);
        showWindow();
        QCOMPARE(button->shownFace(), ButtonFace::Up);
        Hover(*button);
        // A hover move switches an up button to the Over face.
        QCOMPARE(button->shownFace(), ButtonFace::Over);
        button->setDown(true);
        QCOMPARE(button->shownFace(), ButtonFace::Down);
        button->setEnabled(false);
        // Disabled wins over down; enabling again shows Down because the state was kept.
        QCOMPARE(button->shownFace(), ButtonFace::Disabled);
        button->setEnabled(true);
        QCOMPARE(button->shownFace(), ButtonFace::Down);
    }

    void ownerPicturesAreShownAndAnEmptyOneLeavesTheImage() {
        TPicButton* button = MakeButton(window(), pbsRaster);
        button->setPicUp(Solid(Qt::blue));
        button->setPicDown(Solid(Qt::red));
        button->setPicOver(QPixmap());
        showWindow();
        QCOMPARE(button->grab().toImage().pixelColor(16, 16), QColor(Qt::blue));
        Hover(*button);
        QCOMPARE(button->shownFace(), ButtonFace::Up);  // no hover picture: the up picture stays
        button->setDown(true);
        QCOMPARE(button->grab().toImage().pixelColor(16, 16), QColor(Qt::red));
        button->setPicDisabled(QPixmap());
        button->setEnabled(false);
        QCOMPARE(button->shownFace(), ButtonFace::Down);  // an empty picture leaves the current image
        QCOMPARE(button->grab().toImage().pixelColor(16, 16), QColor(Qt::red));
    }

    void hoverEndsOnEveryOtherButtonOfTheWindow() {
        QWidget* top = window();
        auto* panel = new QWidget(top);
        TPicButton* a = MakeButton(top, pbsTaster);
        TPicButton* b = MakeButton(panel, pbsTaster);
        showWindow();
        int endedA = 0;
        a->OnMouseMoveEnd = [&](TPicButton*) { ++endedA; };
        Hover(*a);
        QVERIFY(a->hovering());
        // b sits in a child panel of the same window, yet hovering it still ends a's hover.
        Hover(*b);
        QVERIFY(b->hovering());
        QVERIFY(!a->hovering());
        QCOMPARE(a->shownFace(), ButtonFace::Up);
        QCOMPARE(endedA, 1);
        // EndHover reports every time, also to a button that was not hovering.
        a->endHover();
        QCOMPARE(endedA, 2);
    }

    void displayOnlyButtonDoesNotHover() {
        TPicButton* lamp = MakeButton(window(), pbsRaster);
        lamp->setDisplayOnly(true);
        showWindow();
        // A display-only button ignores the move, so its face stays Up.
        Hover(*lamp);
        QVERIFY(!lamp->hovering());
        QCOMPARE(lamp->shownFace(), ButtonFace::Up);
    }

    void drawnFacesAreCrispAtDoubleScaleAndShowTheLamp() {
        const QPalette palette = QApplication::palette();
        // Logical 32 x 32 at ratio 2 gives a 64 x 64 pixmap that reports ratio 2, so it draws at
        // 32 x 32.
        const QPixmap down = PaintButtonFace(ButtonFace::Down, QSize(32, 32), 2.0, palette);
        QCOMPARE(down.size(), QSize(64, 64));
        QCOMPARE(down.devicePixelRatio(), 2.0);
        const QImage downImage = down.toImage();
        // At the face centre, device (32,32), a down face shows the highlight colour and an up
        // face the base colour.
        QCOMPARE(downImage.pixelColor(32, 32), palette.color(QPalette::Active, QPalette::Highlight));
        const QImage upImage = PaintButtonFace(ButtonFace::Up, QSize(32, 32), 2.0, palette).toImage();
        QCOMPARE(upImage.pixelColor(32, 32), palette.color(QPalette::Active, QPalette::Base));
        // The raised bevel: lit on the upper left, dark on the lower right.
        QVERIFY(upImage.pixelColor(4, 20).lightness() > upImage.pixelColor(59, 20).lightness());
        // Device x 4 and 59 lie near the left and right edges at mid height; the comparison flips
        // from up to down, so the bevel is inverted when pressed.
        QVERIFY(downImage.pixelColor(4, 20).lightness() < downImage.pixelColor(59, 20).lightness());
    }
};

}  // namespace cvpanel

CVMK_QTEST_MAIN(cvpanel::PicButtonTest)
#include "pic_button_test.moc"
