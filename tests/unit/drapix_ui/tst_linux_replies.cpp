// The Linux backend's reading of real accessibility-bus replies: exchanges
// recorded once from devhost (tests/fixtures/drapix_ui_bus, see its record
// script) are replayed, and every value must come out in the core's terms.
#include "bus_records.h"

#include <QtTest>

using namespace drapix_ui;

namespace {

// The recording is loaded on the first call and kept until the program ends. References and
// pointers into it, such as the exchange picked in the decoder test, therefore stay valid, and the
// replay and the tests read the same data.
const bus_records::Records& records()
{
    static const bus_records::Records loaded = bus_records::load(DRAPIX_UI_BUS_REPLIES);
    return loaded;
}

// Turns a value into a short text that a table can hold. Texts, numbers and flags are shown as
// they are, while positions and sizes are reduced to a class, because their exact figures belong
// to the desktop that was recorded.
QString show(const Value& value)
{
    // get_if gives null for another alternative, so the first type that matches decides. An empty
    // string comes out as "text " with a trailing space, which keeps it apart from the cases
    // without a value.
    if (auto text = std::get_if<std::string>(&value))
        return "text " + QString::fromStdString(*text);
    // QString::number drops a zero fraction, so the double 1.0 is shown as "number 1", the form
    // the table uses.
    if (auto number = std::get_if<double>(&value))
        return "number " + QString::number(*number);
    if (auto flag = std::get_if<bool>(&value))
        return *flag ? "true" : "false";
    // An error, a deferred value and no value are three different answers and keep three different
    // names; folding them together would hide a backend that leaves out an attribute it should
    // report as deferred.
    if (std::holds_alternative<AttributeError>(value))
        return "error";
    if (std::holds_alternative<Deferred>(value))
        return "deferred";
    if (std::holds_alternative<std::monostate>(value))
        return "none";
    if (auto list = std::get_if<ElementList>(&value))
        return QString("%1 elements").arg(list->size());
    // The corner at 0,0 counts as on screen; one negative coordinate is enough for off screen.
    if (auto point = std::get_if<Point>(&value))
        return point->x >= 0 && point->y >= 0 ? "point on screen" : "point off screen";
    if (auto size = std::get_if<Size>(&value))
        return size->width > 0 && size->height > 0 ? "size" : "empty size";
    return "element";
}

}  // namespace

// The scene is replayed once in initTestCase, and the tests of attributes, windows and entries
// search the stored readings. The two decoder tests bypass the backend and rebuild single recorded
// replies as D-Bus messages.
class tst_LinuxReplies : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void attributes_data();
    void attributes();
    void theApplicationListsTheMainWindow();
    void theBrowserListsItsEntries();
    void actionNamesOfACheckableButton();
    void decodersRefuseValuesOfAnotherType_data();
    void decodersRefuseValuesOfAnotherType();

private:
    // Filled by initTestCase and just read afterwards. A reading carries the element's name, the
    // attribute, whether it came from a batch read, the result code and the value.
    std::vector<bus_records::Reading> readings;
    std::vector<std::string> unrecorded;
};

// QtTest calls this slot before the others and runs none of them if it fails, so a request without
// a recorded reply is reported here once instead of as many missing values later.
void tst_LinuxReplies::initTestCase()
{
    auto replay = std::make_unique<bus_records::ReplayTransport>(records());
    // Taken before the move, after which replay is empty. The transport then belongs to the
    // backend, so its list is copied into the member before the backend goes out of scope at the
    // end of this function.
    bus_records::ReplayTransport& transport = *replay;
    LinuxBackend backend(std::move(replay));
    readings = bus_records::readScene(backend, records());
    unrecorded = transport.unrecorded;
    // The backend asks exactly what it asked of the live host.
    QCOMPARE(QString::fromStdString(unrecorded.empty() ? std::string() : unrecorded.front()), QString());
}

// An attribute ending in " (batch)" stands for the value from the batch read, a plain one for the
// value asked for singly. The expected column holds what show() makes of the value.
void tst_LinuxReplies::attributes_data()
{
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("attribute");
    QTest::addColumn<QString>("expected");

    QTest::newRow("the main window is a window") << "main"
                                                 << "AXRole"
                                                 << "text AXWindow";
    QTest::newRow("the main window's title") << "main"
                                             << "AXTitle"
                                             << "text Drapix";
    QTest::newRow("a main window is a standard window") << "main"
                                                        << "AXSubrole"
                                                        << "text AXStandardWindow";
    QTest::newRow("the main window is not modal") << "main"
                                                  << "AXModal"
                                                  << "false";
    QTest::newRow("the main window lies on the screen") << "main"
                                                        << "AXPosition"
                                                        << "point on screen";
    QTest::newRow("the main window has a size") << "main"
                                                << "AXSize"
                                                << "size";
    QTest::newRow("a checkable push button is a check box") << "Back"
                                                            << "AXRole (batch)"
                                                            << "text AXCheckBox";
    // The state of a check box comes as a number, 1 or 0, and not as a flag, so "true" would be
    // wrong here.
    QTest::newRow("the selected entry is checked") << "Front"
                                                   << "AXValue"
                                                   << "number 1";
    QTest::newRow("another entry is not") << "Back"
                                          << "AXValue"
                                          << "number 0";
    QTest::newRow("an entry is enabled") << "Back"
                                         << "AXEnabled"
                                         << "true";
    QTest::newRow("a shown entry lies on the screen") << "Back"
                                                      << "AXPosition"
                                                      << "point on screen";
    QTest::newRow("a shown entry has a size") << "Back"
                                              << "AXSize"
                                              << "size";
    // The trailing space is intended: an empty description is a text, shown as "text " and nothing
    // after it.
    QTest::newRow("an entry has no description") << "Back"
                                                 << "AXDescription"
                                                 << "text ";
    // Deferred means that the batch read did not fetch the value and it has to be asked for
    // separately. The single read of the same entry is the row above that expects "number 0".
    QTest::newRow("the value is left out of the batch read") << "Back"
                                                             << "AXValue (batch)"
                                                             << "deferred";
    QTest::newRow("so is the description") << "Back"
                                           << "AXDescription (batch)"
                                           << "deferred";
    QTest::newRow("identifiers are not exposed") << "Back"
                                                 << "AXIdentifier (batch)"
                                                 << "error";
    // The read as a whole succeeds; the error is the value of this one attribute. That differs
    // from an empty text, which would claim that the button has a subrole.
    QTest::newRow("a button has no subrole") << "Back"
                                             << "AXSubrole (batch)"
                                             << "error";
    QTest::newRow("the batch read carries the title") << "Back"
                                                      << "AXTitle (batch)"
                                                      << "text Back";
}

void tst_LinuxReplies::attributes()
{
    QFETCH(QString, element);
    QFETCH(QString, attribute);
    QFETCH(QString, expected);
    const bool batch = attribute.endsWith(" (batch)");
    // Takes what stands before the first space: "AXRole (batch)" gives "AXRole", and a name
    // without a space is kept whole.
    const std::string name = attribute.section(' ', 0, 0).toStdString();
    // Matches are collected in a list, so that the comparison at the end demands exactly one: a
    // missing reading gives an empty list and a repeated one gives two entries, and both fail.
    QStringList found;
    for (const bus_records::Reading& reading : readings) {
        if (reading.element == element.toStdString() && reading.attribute == name && reading.batch == batch) {
            // Checked for rows that expect "error" too, because the code belongs to the read and
            // the error to the value.
            QCOMPARE(reading.code, ax_error::success);
            found << show(reading.value);
        }
    }
    QCOMPARE(found, QStringList{expected});
}

void tst_LinuxReplies::theApplicationListsTheMainWindow()
{
    // The window list is expected as the first reading of the scene. The next line checks this, so
    // a changed reading order fails there and not with a confusing value.
    const bus_records::Reading& windows = readings.front();
    QCOMPARE(QString::fromStdString(windows.attribute), QString("AXWindows"));
    const ElementList* list = std::get_if<ElementList>(&windows.value);
    QVERIFY(list);
    const atspi::Ref& main = records().elements.at("main");
    // An element's key joins bus name and object path with a colon. Comparing keys shows that the
    // listed window is the very object recorded as main, not just one with the same title.
    QVERIFY(std::any_of(list->begin(), list->end(),
                        [&](const Element& window) { return window.key == main.bus + ":" + main.path; }));
}

void tst_LinuxReplies::theBrowserListsItsEntries()
{
    QStringList titles;
    for (const bus_records::Reading& reading : readings) {
        // Entries are recognised by role, since a checkable button is reported as a check box. The
        // names collected are those the scene gives its elements, not the AXTitle values.
        if (reading.attribute == "AXRole" && textOf(reading.value) == "AXCheckBox" && reading.element != "main")
            titles << QString::fromStdString(reading.element);
    }
    // The role of an element can be among the readings more than once, singly and from a batch.
    // The test needs to know which entries are there, and other check boxes may be present too.
    titles.removeDuplicates();
    for (const char* entry : {"Front", "Back", "Sleeve"})
        QVERIFY2(titles.contains(entry), qPrintable(titles.join(", ")));
}

void tst_LinuxReplies::actionNamesOfACheckableButton()
{
    const atspi::Ref& back = records().elements.at("back");
    // Exchanges are filed under bus name, object path and full method name with its arguments,
    // separated by spaces. This must match the recording character for character, unlike the colon
    // form used for element keys.
    const std::string key = back.bus + " " + back.path + " org.a11y.atspi.Action.GetActions()";
    std::string error;
    bool found = false;
    DBusMessage* reply = bus_records::replyFor(records(), key, error, found);
    QVERIFY2(reply, error.c_str());
    DBusMessageIter it;
    std::vector<std::string> names;
    // dbus_message_iter_init returns false for a message without arguments, so an empty reply
    // fails here before the decoder sees it.
    QVERIFY(dbus_message_iter_init(reply, &it) && atspi::readActionNames(it, names));
    // The names were copied into strings, so the message can be released before they are examined.
    dbus_message_unref(reply);
    // Qt offers only Toggle on a checkable button: the press clicks it instead.
    QVERIFY(std::find(names.begin(), names.end(), "Toggle") != names.end());
    QVERIFY(std::find(names.begin(), names.end(), "Press") == names.end());
}

// The names serve twice: to find a recorded reply and as keys of the decoder map in the test. A
// new row needs a decoder under the same name there.
void tst_LinuxReplies::decodersRefuseValuesOfAnotherType_data()
{
    QTest::addColumn<QString>("method");
    QTest::newRow("a role") << "Accessible.GetRole";
    QTest::newRow("a state set") << "Accessible.GetState";
    QTest::newRow("a child list") << "Accessible.GetChildren";
    QTest::newRow("extents") << "Component.GetExtents";
}

void tst_LinuxReplies::decodersRefuseValuesOfAnotherType()
{
    // Each recorded reply decodes as its own type and as no other.
    QFETCH(QString, method);
    const bus_records::Exchange* exchange = nullptr;
    for (const bus_records::Exchange& candidate : records().exchanges) {
        // Takes the first reply that is not an error. The dot before and the parenthesis after the
        // name make it match whole: GetRole does not pick up a GetRoleName call.
        if (!exchange && candidate.error.empty() && QString::fromStdString(candidate.key).contains("." + method + "("))
            exchange = &candidate;
    }
    QVERIFY2(exchange, "no such reply recorded");
    std::string error;
    bool found = false;
    DBusMessage* reply = bus_records::replyFor(records(), exchange->key, error, found);
    QVERIFY(reply);
    // Reading moves the iterator forward, so each decoder gets a new one that starts at the first
    // argument. With a shared iterator, a decoder could fail just because of the one that ran
    // before it.
    auto decodes = [&](auto&& decoder) {
        DBusMessageIter it;
        return dbus_message_iter_init(reply, &it) && decoder(it);
    };
    dbus_uint32_t role = 0;
    std::uint64_t states = 0;
    std::vector<atspi::Ref> children;
    Rect frame;
    // The four decoders run while the map is built, so the message must stay alive until here. The
    // map keeps plain flags, and the decoded data is in the variables above, which the checks at
    // the end use.
    const QMap<QString, bool> decoded{
        {"Accessible.GetRole", decodes([&](DBusMessageIter& it) { return atspi::readBasic(it, DBUS_TYPE_UINT32, &role); })},
        {"Accessible.GetState", decodes([&](DBusMessageIter& it) { return atspi::readStateSet(it, states); })},
        {"Accessible.GetChildren", decodes([&](DBusMessageIter& it) { return atspi::readReferences(it, children); })},
        {"Component.GetExtents", decodes([&](DBusMessageIter& it) { return atspi::readExtents(it, frame); })},
    };
    dbus_message_unref(reply);
    // A state set and a child list are both arrays: only their entries tell them apart.
    for (auto row = decoded.begin(); row != decoded.end(); ++row) {
        // This pair is left out in both directions. For a GetState reply, the state decoder must
        // accept, the role and extents decoders must refuse, and the result of the child list
        // decoder is not judged.
        const bool arrays = (method == "Accessible.GetState" && row.key() == "Accessible.GetChildren")
                            || (method == "Accessible.GetChildren" && row.key() == "Accessible.GetState");
        if (!arrays)
            QCOMPARE(row.value(), row.key() == method);
    }
    // Accepting the reply is not enough; these last checks look at the content, so a decoder that
    // returns true without filling its output is caught.
    if (method == "Accessible.GetState")
        QVERIFY(atspi::hasState(states, ATSPI_STATE_ENABLED));
    if (method == "Accessible.GetChildren")
        QVERIFY(!children.empty() && !children.front().path.empty());
    if (method == "Component.GetExtents")
        QVERIFY(frame.width > 0 && frame.height > 0);
}

// Unlike the other two test programs, this one creates a Qt application object before the tests
// run.
QTEST_MAIN(tst_LinuxReplies)
#include "tst_linux_replies.moc"
