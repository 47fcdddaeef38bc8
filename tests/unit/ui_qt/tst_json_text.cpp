// JSON written as text: the same bytes QJsonDocument's compact form writes,
// for every kind of value and for a snapshot's whole answer, whose elements
// are written as text and spliced into it.
#include "ui_qt_fixture.h"

#include "elements.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabBar>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace {

// A value cannot stand alone in a QJsonDocument, so it is written inside an array and the brackets
// are cut off: 12 becomes [12], and then 12 again.
QByteArray qtText(const QJsonValue& value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Copies the code units as they are, with an explicit length. That allows lone surrogates, which
// no valid UTF-8 literal could supply.
QString utf16(std::initializer_list<char16_t> units)
{
    return QString(reinterpret_cast<const QChar*>(units.begin()), int(units.size()));
}

}  // namespace

// Expected texts mostly come from Qt itself at run time: the same value or window is written once
// by the code under test and once through QJsonDocument, and the bytes are compared.
class TestJsonText : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { QVERIFY(noWindowsLeft()); }

    void aValueIsWrittenAsQtWritesIt_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("plain text") << QJsonValue("Apply");
        QTest::newRow("empty text") << QJsonValue("");
        QTest::newRow("quotes, backslash, slash") << QJsonValue(R"(say "a\b" / c)");
        QTest::newRow("named escapes") << QJsonValue("\b\f\n\r\t");
        // 0x1 and 0x1f lie in the control range below the space, while 0x7f lies outside it.
        QTest::newRow("other control characters") << QJsonValue(utf16({0x1, 0x1f, 0x7f, 'x'}));
        QTest::newRow("two- and three-byte characters") << QJsonValue(QString::fromUtf8("Größe · 寸法 €"));
        QTest::newRow("a pair of surrogates") << QJsonValue(QString::fromUtf8("ruler 📐"));
        // 0xd83d is also the first half of the ruler character in the row above. Here an ordinary
        // letter follows, so the pair is incomplete.
        QTest::newRow("a lone high surrogate") << QJsonValue(utf16({'a', 0xd83d, 'b'}));
        QTest::newRow("a high surrogate at the end") << QJsonValue(utf16({'a', 0xd83d}));
        QTest::newRow("a lone low surrogate") << QJsonValue(utf16({0xdc10, 'a'}));
        QTest::newRow("noncharacters") << QJsonValue(utf16({0xfdd0, 0xfffe, 0xffff}));
        QTest::newRow("zero") << QJsonValue(0.0);
        QTest::newRow("negative zero") << QJsonValue(-0.0);
        QTest::newRow("a fraction") << QJsonValue(0.123);
        QTest::newRow("a third") << QJsonValue(1.0 / 3);
        QTest::newRow("a large double") << QJsonValue(1e20);
        QTest::newRow("a tiny double") << QJsonValue(-2.5e-300);
        QTest::newRow("a whole double") << QJsonValue(12.0);
        // 2^53 is 9007199254740992. The next integer has no exact double, so passing it through
        // one would lose the final 3.
        QTest::newRow("an integer past 2^53") << QJsonValue(qint64(9007199254740993));
        QTest::newRow("a negative integer") << QJsonValue(-42);
        // JSON has no form for NaN or infinity; Qt writes null for both.
        QTest::newRow("not a number") << QJsonValue(std::numeric_limits<double>::quiet_NaN());
        QTest::newRow("infinity") << QJsonValue(std::numeric_limits<double>::infinity());
        QTest::newRow("true") << QJsonValue(true);
        QTest::newRow("false") << QJsonValue(false);
        QTest::newRow("null") << QJsonValue(QJsonValue::Null);
        QTest::newRow("an array") << QJsonValue(QJsonArray{1, "two", QJsonArray{}, QJsonObject{}});
        // The keys are given out of order because QJsonObject sorts them: "a" has to be written
        // before "b".
        QTest::newRow("an object") << QJsonValue(QJsonObject{{"b", 1}, {"a", QJsonArray{0.5, "é"}}});
    }

    void aValueIsWrittenAsQtWritesIt()
    {
        QFETCH(QJsonValue, value);
        // Starts with some text to show that appendJson adds to the buffer and does not replace
        // it.
        QByteArray written = "prefix ";
        ui_qt::appendJson(written, value);
        QCOMPARE(written, "prefix " + qtText(value));
    }

    // Texts spliced where their placeholders stand, at any depth and in any
    // order; one that was left out of the answer is dropped with the rest.
    void rawTextIsSplicedWhereItsPlaceholderStands()
    {
        ui_qt::dropRawJson();
        // Registered in the order inner, dropped, outer, but used as outer then inner and at
        // different depths. Splicing by order of registration would put the wrong text in place.
        const QJsonValue inner = ui_qt::rawJson("[1,2]");
        const QJsonValue dropped = ui_qt::rawJson("[\"never\"]");
        Q_UNUSED(dropped);
        const QJsonValue outer = ui_qt::rawJson("{\"x\":true}");
        const QJsonObject answer{{"a", outer}, {"windows", QJsonArray{QJsonObject{{"elements", inner}}}}};
        const QByteArray spliced =
            ui_qt::spliceRawJson(QJsonDocument(answer).toJson(QJsonDocument::Compact));
        QCOMPARE(spliced, R"({"a":{"x":true},"windows":[{"elements":[1,2]}]})");
        // Text without placeholders comes back unchanged, also right after a splice.
        QCOMPARE(ui_qt::spliceRawJson("{}"), "{}");
    }

    // A kind's extra keys sort among the element's own, replace those of the
    // same name, and give way to "rect" alone.
    void anElementsExtraKeysMergeAsInItsObject()
    {
        DrapixMainWindow main;
        auto* button = new QCheckBox("On");
        main.setCentralWidget(button);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        ui_qt::Element e;
        e.object = e.widget = button;
        e.role = "checkbox";
        e.label = "On";
        e.states = QStringList{"checked"};
        // "aaa" and "zzz" sort to the two ends and "roles" falls just after "role", which tests
        // the merge order. "label" and "states" replace the element's own keys, here even with
        // null, and "rect" is the one that loses.
        e.extra = QJsonObject{{"aaa", 1}, {"label", "replaced"}, {"rect", "given way"}, {"roles", false}, {"states", QJsonValue::Null}, {"value", QJsonArray{1.5}}, {"zzz", "last"}};
        const ui_qt::ElementKind* kind = &ui_qt::elementKinds().first();
        QByteArray written;
        ui_qt::appendElement(written, e, kind, &main);
        QCOMPARE(written, QJsonDocument(ui_qt::elementJson(e, kind, &main)).toJson(QJsonDocument::Compact));
        // The comparison above would pass if both writers made the same mistake, so the two rules
        // are also checked directly.
        QVERIFY(written.contains(R"("label":"replaced")"));
        QVERIFY(!written.contains("given way"));
    }

    // The whole answer, byte for byte, as it was written when every element
    // was a QJsonObject: own keys, a kind's extra keys (a slider's range, a
    // text area's length, a radio group's choices), parts (tabs), texts that
    // need escaping, and the options.
    void aSnapshotIsWrittenAsItsObjectsWouldBe_data()
    {
        QTest::addColumn<bool>("interactive");
        QTest::addColumn<int>("max");
        // -1 stands for no limit; the test then leaves "max" out of the request altogether.
        QTest::newRow("everything") << false << -1;
        QTest::newRow("controls only") << true << -1;
        QTest::newRow("at most four") << false << 4;
    }

    void aSnapshotIsWrittenAsItsObjectsWouldBe()
    {
        QFETCH(bool, interactive);
        QFETCH(int, max);
        DrapixMainWindow main;
        auto* central = new QWidget;
        auto* column = new QVBoxLayout(central);
        // Quotes, a backslash, two-byte letters and a surrogate pair in one label exercise
        // escaping inside a real snapshot.
        column->addWidget(new QLabel(QString::fromUtf8("Größe \"in\" mm\\ 📐")));
        column->addWidget(new QCheckBox("Auto\tSave"));
        auto* spin = new QSpinBox;
        spin->setValue(7);
        column->addWidget(spin);
        column->addWidget(new QLineEdit(QString::fromUtf8("Ärmel\n2")));
        auto* combo = new QComboBox;
        combo->addItems({"Cotton", "Silk"});
        column->addWidget(combo);
        auto* slider = new QSlider(Qt::Horizontal);
        slider->setRange(-5, 5);
        column->addWidget(slider);
        auto* text = new QPlainTextEdit("notes");
        column->addWidget(text);
        auto* group = new QGroupBox("Fold");
        auto* choices = new QVBoxLayout(group);
        choices->addWidget(new QRadioButton("In"));
        choices->addWidget(new QRadioButton("Out"));
        column->addWidget(group);
        auto* tabs = new QTabBar;
        tabs->addTab("2D");
        tabs->addTab("3D");
        column->addWidget(tabs);
        auto* list = new QListWidget;
        list->addItems({"Front", "Back"});
        column->addWidget(list);
        main.setCentralWidget(central);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));

        QJsonObject request{{"op", "snapshot"}, {"interactive", interactive}};
        if (max > 0)
            request["max"] = max;
        const QByteArray text8 = QJsonDocument(request).toJson(QJsonDocument::Compact);
        // Goes through the public entry point with JSON text, so parsing the request and splicing
        // the elements are both part of what is compared.
        const QByteArray answer = sarnet_ui_qt(text8.constData());

        // The same, as objects: every reference is found again.
        ui_qt::SnapshotOptions options;
        options.interactiveOnly = interactive;
        options.max = max;
        // Takes a second snapshot of the unchanged window with the same options as the request. It
        // must find the same elements and give them the same references, or the bytes would
        // differ.
        const ui_qt::WindowSnapshot snap = ui_qt::snapshotWindow(&main, options);
        QJsonArray elements;
        // Elements and kinds are parallel lists: the entry at one index describes the same element
        // in both.
        for (int i = 0; i < snap.elements.size(); ++i)
            elements.append(ui_qt::elementJson(snap.elements[i], snap.kinds[i], &main));
        QJsonObject expected = ui_qt::windowJson(&main);
        expected["elements"] = elements;
        // "omitted" belongs in the answer only when the limit cut something off; a zero there
        // would break the comparison.
        if (snap.omitted > 0)
            expected["omitted"] = snap.omitted;
        QCOMPARE(answer, QJsonDocument(expected).toJson(QJsonDocument::Compact));
        // A lower bound on the number of elements, so two equally empty answers cannot pass: 8
        // with controls only, 4 with the limit, 10 otherwise.
        QVERIFY(elements.size() >= (interactive ? 8 : max > 0 ? 4
                                                              : 10));
    }
};

QTEST_MAIN(TestJsonText)
#include "tst_json_text.moc"
