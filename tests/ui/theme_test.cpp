// The window's look on light and dark desktops: which theme is chosen, the Settings choice, the
// desktop's font size, and the contrast of every text as the window draws it.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QHeaderView>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>
#include <QTabBar>
#include <QTabWidget>

#include <algorithm>
#include <cmath>

#include "ui/archive_browser.hpp"
#include "ui/theme.hpp"
#include "window_fixture.hpp"

namespace velkor::ui::testing {
namespace {

// The relative luminance and contrast ratio of WCAG 2.
double luminance(QRgb c) {
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double contrast(QRgb a, QRgb b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of the text in a picture: the ground is its commonest colour, the text the
// colour that stands out most from it among those drawn on a few pixels at least (the cores of
// the glyphs; their smoothed edges lie between the two).
double text_contrast(const QImage& picture) {
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) ++counts[line[x] & 0xffffff];
    }
    QRgb ground = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) most = it.value(), ground = it.key();
    }
    double best = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() >= 4) best = std::max(best, contrast(ground, it.key()));
    }
    return best;
}

struct Case {
    const char* name;
    bool dark_desktop;
    ThemeChoice choice;
    bool dark_look;
};

class ThemeTest : public WindowTest {
protected:
    void TearDown() override {
        WindowTest::TearDown();
        set_desktop_palette(light_palette());
        QApplication::setPalette(light_palette());
    }

    Components themed() {
        Components c = dnd_only();
        c.theme = load_theme(bin_dir());
        c.theme_dark = load_dark_theme(bin_dir());
        c.settings_file = QString::fromStdString(path("settings.ini"));
        return c;
    }

    void build_on(bool dark_desktop, ThemeChoice choice) {
        set_desktop_palette(dark_desktop ? dark_palette() : light_palette());
        QApplication::setPalette(desktop_palette());
        {
            QSettings kept(QString::fromStdString(path("settings.ini")), QSettings::IniFormat);
            kept.setValue(QStringLiteral("theme"), theme_choice_key(choice));
        }
        build(themed());
        app->_add_path(QStringLiteral("/some/where/report.pdf"));
        app->_add_path(QStringLiteral("/some/where/photos"));
        app->listbox->item(1)->setSelected(true);
        window->show();
        QApplication::processEvents();
    }

    // Every text the window shows on each tab, with its contrast as drawn.
    void expect_readable(const char* name) {
        for (int tab = 0; tab < app->notebook->count(); ++tab) {
            app->notebook->setCurrentIndex(tab);
            QApplication::processEvents();
            QTabBar* bar = app->notebook->tabBar();
            for (int i = 0; i < bar->count(); ++i) {
                const double c = text_contrast(bar->grab(bar->tabRect(i)).toImage());
                EXPECT_GE(c, 4.5) << name << ": tab " << bar->tabText(i).toStdString();
            }
            for (QWidget* w : app->notebook->widget(tab)->findChildren<QWidget*>()) {
                if (!w->isVisible() || !w->isEnabled()) continue;
                QString text;
                if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
                else if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
                else if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
                else if (auto* box = qobject_cast<QComboBox*>(w)) text = box->currentText();
                else if (qobject_cast<QListWidget*>(w) != nullptr) text = QStringLiteral("rows");
                if (text.trimmed().isEmpty()) continue;
                if (auto* list = qobject_cast<QListWidget*>(w)) {
                    // Each row, the selected one too.
                    for (int r = 0; r < list->count(); ++r) {
                        const QRect row = list->visualItemRect(list->item(r));
                        const double c = text_contrast(list->viewport()->grab(row).toImage());
                        EXPECT_GE(c, 4.5) << name << ": row " << r;
                    }
                    continue;
                }
                const double c = text_contrast(w->grab().toImage());
                EXPECT_GE(c, 4.5) << name << ": " << w->objectName().toStdString() << " \""
                                  << text.toStdString() << '"';
            }
        }
        const double c = text_contrast(window->findChild<QLabel*>(QStringLiteral("status_label"))->grab().toImage());
        EXPECT_GE(c, 4.5) << name << ": status line";
    }
};

TEST_F(ThemeTest, TheDesktopOrTheSettingPicksTheLookAndEveryTextStaysReadable) {
    const Case cases[] = {
        {"light desktop", false, ThemeChoice::System, false},
        {"dark desktop", true, ThemeChoice::System, true},
        {"dark chosen on a light desktop", false, ThemeChoice::Dark, true},
        {"light chosen on a dark desktop", true, ThemeChoice::Light, false},
    };
    for (const Case& c : cases) {
        build_on(c.dark_desktop, c.choice);
        ASSERT_TRUE(app->theme->has_sheet()) << "themes missing in " << bin_dir();
        EXPECT_EQ(app->theme->dark(), c.dark_look) << c.name;
        EXPECT_EQ(is_dark_palette(QApplication::palette()), c.dark_look) << c.name;
        EXPECT_EQ(app->theme_box->currentData().toString(), theme_choice_key(c.choice)) << c.name;
        expect_readable(c.name);
        window->hide();
    }
}

// Without the theme's own dark sheet, a dark desktop keeps the light sheet's dark text off its
// dark ground: the palette alone draws the window.
TEST_F(ThemeTest, ADarkDesktopWithoutTheDarkSheetIsStillReadable) {
    set_desktop_palette(dark_palette());
    QApplication::setPalette(desktop_palette());
    Components c = themed();
    c.theme_dark.reset();
    build(c);
    window->show();
    QApplication::processEvents();
    EXPECT_TRUE(app->theme->dark());
    expect_readable("dark desktop, no dark sheet");
}

TEST_F(ThemeTest, SettingsSwitchesTheLookAtOnceAndKeepsIt) {
    build_on(false, ThemeChoice::System);
    EXPECT_FALSE(app->theme->dark());
    app->theme_box->setCurrentIndex(app->theme_box->findText(QStringLiteral("Dark")));
    EXPECT_TRUE(app->theme->dark());
    EXPECT_TRUE(is_dark_palette(QApplication::palette()));
    EXPECT_EQ(qApp->styleSheet(), *load_dark_theme(bin_dir()));
    QSettings kept(QString::fromStdString(path("settings.ini")), QSettings::IniFormat);
    EXPECT_EQ(kept.value(QStringLiteral("theme")).toString(), QStringLiteral("dark"));
    app->theme_box->setCurrentIndex(app->theme_box->findText(QStringLiteral("System")));
    EXPECT_FALSE(app->theme->dark());
    EXPECT_EQ(qApp->styleSheet(), *load_theme(bin_dir()));
}

// The desktop turns dark and light again while the window runs: the platform stands a new
// palette in and tells every window of the change (or gives the program a new palette).
TEST_F(ThemeTest, TheLookFollowsTheDesktopSwitchingWhileTheWindowRuns) {
    struct Step {
        const char* name;
        bool dark_desktop;
        QEvent::Type event;
        ThemeChoice choice;
        bool dark_look;
    };
    const Step steps[] = {
        {"turns dark", true, QEvent::ThemeChange, ThemeChoice::System, true},
        {"turns light", false, QEvent::ApplicationPaletteChange, ThemeChoice::System, false},
        {"dark again, Light chosen", true, QEvent::ThemeChange, ThemeChoice::Light, false},
        {"light again, Dark chosen", false, QEvent::ThemeChange, ThemeChoice::Dark, true},
        {"dark again, System chosen", true, QEvent::ThemeChange, ThemeChoice::System, true},
    };
    build_on(false, ThemeChoice::System);
    ASSERT_TRUE(app->theme->has_sheet()) << "themes missing in " << bin_dir();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        app->theme_box->setCurrentIndex(app->theme_box->findData(theme_choice_key(s.choice)));
        set_desktop_palette(s.dark_desktop ? dark_palette() : light_palette());
        QEvent change(s.event);
        QApplication::sendEvent(s.event == QEvent::ThemeChange ? static_cast<QObject*>(window.get()) : qApp,
                                &change);
        QApplication::processEvents();
        EXPECT_EQ(app->theme->dark(), s.dark_look);
        EXPECT_EQ(is_dark_palette(QApplication::palette()), s.dark_look);
        EXPECT_EQ(qApp->styleSheet(), s.dark_look ? *load_dark_theme(bin_dir()) : *load_theme(bin_dir()));
    }
    expect_readable("switched while running");
    // The theme's own changes of the palette are no switch of the desktop's: nothing follows.
    set_desktop_palette(light_palette());
    QApplication::processEvents();
    EXPECT_TRUE(app->theme->dark());
}

// The contents table's sort arrow, as drawn: beside the column's name at the right of its
// section and in the middle of the header's height (not above the text, where the Windows
// styles put theirs), in either direction, in both looks and over every style Qt has here.
TEST_F(ThemeTest, TheSortArrowSitsAtTheRightInTheMiddleOfTheHeader) {
    const QString before = QApplication::style()->name();
    for (const QString& style : QStyleFactory::keys()) {
        QApplication::setStyle(style);
        for (ThemeChoice choice : {ThemeChoice::Light, ThemeChoice::Dark}) {
            build_on(false, choice);
            for (int i = 0; i < app->notebook->count(); ++i) {
                if (app->notebook->widget(i)->objectName() == QLatin1String("extract_tab")) app->notebook->setCurrentIndex(i);
            }
            QApplication::processEvents();
            QHeaderView* header = app->contents_view->header();
            const int left = header->sectionViewportPosition(0);
            const int width = header->sectionSize(0);
            for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
                SCOPED_TRACE(style.toStdString() + (choice == ThemeChoice::Dark ? ", dark" : ", light") +
                             (order == Qt::AscendingOrder ? ", ascending" : ", descending"));
                header->setSortIndicator(0, order);
                header->setSortIndicatorShown(true);
                const QImage with = header->grab().toImage().convertToFormat(QImage::Format_RGB32);
                header->setSortIndicatorShown(false);
                const QImage without = header->grab().toImage().convertToFormat(QImage::Format_RGB32);
                header->setSortIndicatorShown(true);
                ASSERT_EQ(with.size(), without.size());
                // What the arrow alone adds to the first section.
                QRect arrow;
                for (int y = 0; y < with.height(); ++y) {
                    for (int x = left; x < left + width && x < with.width(); ++x) {
                        if (with.pixel(x, y) != without.pixel(x, y)) arrow |= QRect(x, y, 1, 1);
                    }
                }
                ASSERT_FALSE(arrow.isEmpty()) << "no sort arrow drawn";
                const double middle = (with.height() - 1) / 2.0;
                EXPECT_LE(std::abs((arrow.top() + arrow.bottom()) / 2.0 - middle), 1.0)
                    << "arrow rows " << arrow.top() << "-" << arrow.bottom() << " in a header of " << with.height();
                EXPECT_GT(arrow.left(), left + width / 2) << "the arrow is not at the right of its section";
                EXPECT_LT(arrow.right(), left + width - 1);
            }
            window->hide();
        }
    }
    QApplication::setStyle(before);
}

TEST_F(ThemeTest, TextTakesTheDesktopsFontSize) {
    const QFont before = QApplication::font();
    QFont large = before;
    large.setPointSize(17);
    QApplication::setFont(large);
    for (ThemeChoice choice : {ThemeChoice::Light, ThemeChoice::Dark}) {
        build_on(false, choice);
        for (const char* name : {"status_label", "about_label"}) {
            auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
            ASSERT_NE(label, nullptr) << name;
            EXPECT_EQ(label->font().pointSize(), 17) << name;
        }
        EXPECT_EQ(app->listbox->font().pointSize(), 17);
    }
    QApplication::setFont(before);
}

}  // namespace
}  // namespace velkor::ui::testing
