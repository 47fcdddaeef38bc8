// Tree primitives and their caches, counted in round trips, and the window
// classification.
#include "scripted_fixture.h"

#include "failure.h"
#include "tree.h"

#include <QtTest>

#include <functional>

using Setup = std::function<void(HostFixture&)>;
// Needed for the Setup column of the classification table, whose cells are functions that build
// the windows of a row.
Q_DECLARE_METATYPE(Setup)

class tst_Tree : public QObject
{
    Q_OBJECT
private slots:
    void walkStopsAfterThirteenLevels();
    void webAreaIsListedButNotDescended();
    void oneMultiAttributeQueryPerElement();
    void secondWalkIsCachedUntilAnAction_data();
    void secondWalkIsCachedUntilAnAction();
    void failedMultiQueryFallsBackToChildren();
    void unansweredElementIsNotAskedAgain_data();
    void unansweredElementIsNotAskedAgain();
    void deferredAttributeIsAskedOnceWhenNeeded();
    void classification_data();
    void classification();
    void trimmingRemovesPlatformWhiteSpace_data();
    void trimmingRemovesPlatformWhiteSpace();
};

// Hangs length groups below root, one inside the other, and returns the deepest; with length 0
// that is root itself. The parameter is a copy, so the caller's own handle still names the top.
static Element chain(HostFixture& f, Element root, int length)
{
    for (int i = 0; i < length; ++i)
        root = f.add(root, {{"AXRole", std::string("AXGroup")}});
    return root;
}

void tst_Tree::walkStopsAfterThirteenLevels()
{
    HostFixture f;
    Element root = f.host.newElement({{"AXRole", std::string("AXGroup")}});
    // With the root this makes 21 levels. A walk of 13 elements therefore covers depths 0 to 12
    // and is stopped by the limit, not by the end of the chain.
    chain(f, root, 20);
    Tree tree(f.host);
    QCOMPARE(tree.walk(root).size(), size_t(13));
    // The element at depth 13 is never visited.
    QCOMPARE(f.host.counters.multipleQueries, 13);
}

void tst_Tree::webAreaIsListedButNotDescended()
{
    HostFixture f;
    Element web = f.add(f.main, {{"AXRole", std::string("AXWebArea")}});
    Element page = f.add(web, {{"AXRole", std::string("AXStaticText")}, {"AXValue", std::string("chat")}});
    // Placed after the web area on purpose: stopping at the web area must skip its contents but
    // not the siblings that follow it.
    Element after = f.add(f.main, {{"AXRole", std::string("AXButton")}});
    Tree tree(f.host);
    ElementList list = tree.walk(f.main);
    QCOMPARE(list, (ElementList{f.main, web, after}));
    // Leaving the page out of the list is not enough. It must not be queried either, since the
    // round trips are what the cut-off saves.
    QCOMPARE(f.host.counters.multipleQueriesByElement.count(page.key), size_t(0));
}

void tst_Tree::oneMultiAttributeQueryPerElement()
{
    HostFixture f;
    // AXIdentifier and AXSubrole are absent: answered with the per-attribute error.
    Element button = f.add(f.main, {{"AXRole", std::string("AXButton")}, {"AXTitle", std::string("OK")}});
    f.add(button, {{"AXRole", std::string("AXStaticText")}, {"AXValue", std::string("OK")}});
    Tree tree(f.host);
    ElementList list = tree.walk(f.main);
    QCOMPARE(list.size(), size_t(3));
    QCOMPARE(f.host.counters.multipleQueries, 3);
    QCOMPARE(f.host.counters.attributeQueries, 0);

    // Reads the remembered attributes of each element again, through the tree. The total of
    // queries has to remain at the 3 made by the walk.
    for (const Element& element : list) {
        for (const std::string& name : remembered())
            tree.attr(element, name);
    }
    // A missing attribute is remembered as missing. If the error were not cached, this read would
    // cost a query and the count below would be higher than 3.
    QVERIFY(isNone(tree.attr(button, "AXIdentifier")));
    QCOMPARE(textOf(tree.attr(button, "AXTitle")), std::string("OK"));
    QCOMPARE(f.host.counters.queries(), 3);
    // Attributes outside the remembered six are asked for, and not cached.
    tree.attr(button, "AXEnabled");
    // The repetition is the test: two reads must make two queries, because the state of an
    // attribute that is not remembered may have changed in between.
    tree.attr(button, "AXEnabled");
    QCOMPARE(f.host.counters.attributeQueriesByName["AXEnabled"], 2);
}

void tst_Tree::secondWalkIsCachedUntilAnAction_data()
{
    QTest::addColumn<bool>("change");
    QTest::addColumn<int>("secondWalkQueries");
    QTest::newRow("a second walk costs nothing") << false << 0;
    // The 2 stands for one query for the window and one for its button; a press may change
    // anything, so the walk starts from nothing.
    QTest::newRow("a walk after a press traverses again") << true << 2;
}

void tst_Tree::secondWalkIsCachedUntilAnAction()
{
    QFETCH(bool, change);
    QFETCH(int, secondWalkQueries);
    HostFixture f;
    Element ok = f.addButton(f.main, "OK");
    Tree tree(f.host);
    tree.walk(f.main);
    if (change)
        QCOMPARE(tree.act(ok, "AXPress"), ax_error::success);
    // Taken after the press, so that queries made by the action itself do not count towards the
    // second walk.
    const int before = f.host.counters.queries();
    QCOMPARE(tree.walk(f.main), (ElementList{f.main, ok}));
    QCOMPARE(f.host.counters.queries() - before, secondWalkQueries);
}

void tst_Tree::failedMultiQueryFallsBackToChildren()
{
    HostFixture f;
    Element ok = f.addButton(f.main, "OK");
    // The batch query fails for the window alone. The button still answers its own, which is why
    // AXChildren and AXRole are each asked for just once.
    f.host.failMultipleQueries(f.main);
    Tree tree(f.host);
    QCOMPARE(tree.walk(f.main), (ElementList{f.main, ok}));
    QCOMPARE(f.host.counters.attributeQueriesByName["AXChildren"], 1);
    // Nothing was cached for the window: its role is asked for directly.
    QCOMPARE(f.host.counters.attributeQueriesByName["AXRole"], 1);
}

void tst_Tree::unansweredElementIsNotAskedAgain_data()
{
    // Both kinds of element share the expectations below: the tree treats a deleted element like
    // one that does not reply.
    QTest::addColumn<bool>("deleted");  // else silent
    QTest::newRow("silent element") << false;
    QTest::newRow("deleted element") << true;
}

void tst_Tree::unansweredElementIsNotAskedAgain()
{
    QFETCH(bool, deleted);
    HostFixture f;
    Element group = f.add(f.main, {{"AXRole", std::string("AXGroup")}});
    // A button below the group gives the walk something to go on to. It must not be reached once
    // the group has failed to answer.
    f.addButton(group, "OK");
    if (deleted)
        f.host.remove(group);
    else
        f.host.hang(group);
    Tree tree(f.host);
    // The tree has to know which application it reads, so that it can report that one as gone; pid
    // 100 returns in the last recorded call.
    tree.setHost(RunningApp{HostFixture::pid});
    // Stays empty if the walk does not throw, so a missing failure shows up as a wrong message.
    QString message;
    try {
        tree.walk(f.main);
    } catch (const Failure& failure) {
        message = QString::fromStdString(failure.message);
    }
    QCOMPARE(message, QString("Drapix stopped answering; inspect again."));
    // One query for the window, one for the element that did not answer: no second try.
    QCOMPARE(f.host.counters.multipleQueries, 2);
    // No single attribute is asked for either. This is the difference from a batch query that
    // fails with an answer, where the walk goes on with AXChildren: here a further question could
    // mean another wait.
    QCOMPARE(f.host.counters.attributeQueries, 0);
    QCOMPARE(f.host.calls.back(), std::string("hostGone 100"));
}

void tst_Tree::deferredAttributeIsAskedOnceWhenNeeded()
{
    HostFixture f;
    Element button = f.add(f.main, {{"AXRole", std::string("AXButton")}, {"AXDescription", std::string("3D / 2D Window")}});
    // The batch read now leaves the description open, and the walk must not fetch it by itself.
    f.host.deferred = {"AXDescription"};
    Tree tree(f.host);
    tree.walk(f.main);
    QCOMPARE(f.host.counters.attributeQueries, 0);
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(textOf(tree.attr(button, "AXDescription")), std::string("3D / 2D Window"));
        QVERIFY(isNone(tree.attr(f.main, "AXDescription")));
    }
    // Four reads, two rounds over two elements, cost two queries: one for the button and one for
    // the window. The window has no description, so an empty answer is kept as well.
    QCOMPARE(f.host.counters.attributeQueriesByName["AXDescription"], 2);
}

void tst_Tree::classification_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("dialog");  // title of the open dialog, "" for none

    auto window = [](const std::string& subrole, bool modal, std::map<std::string, Value> inside) {
        // Captures by value, because the setup runs when the test fetches its row, long after this
        // function and its parameters are gone.
        return Setup([=](HostFixture& f) {
            Element w = f.addWindow("Box", Rect{10, 10, 200, 100}, 9, subrole);
            if (modal)
                f.host.set(w, "AXModal", true);
            // An empty map means a window without contents; no blank child is added.
            if (!inside.empty())
                f.add(w, inside);
        });
    };
    const std::map<std::string, Value> sharingTitle{{"AXTitle", std::string("WindowSharingSessionButton")}};
    const std::map<std::string, Value> sharingId{{"AXIdentifier", std::string("WindowSharingSessionButton")}};
    const std::map<std::string, Value> editorLabel{{"AXRole", std::string("AXStaticText")},
                                                   {"AXValue", std::string("Python Editor")}};

    QTest::newRow("a modal window is the dialog") << window("AXStandardWindow", true, {}) << "Box";
    QTest::newRow("a dialog subrole without modal is the dialog") << window("AXDialog", false, {}) << "Box";
    QTest::newRow("a system dialog is the dialog") << window("AXSystemDialog", false, {}) << "Box";
    QTest::newRow("a plain window is no dialog") << window("AXStandardWindow", false, {}) << "";
    // The window is modal and would be the dialog, as in the first row. The sharing button
    // overrules that, whether it is found by title or, as in the next row, by identifier.
    QTest::newRow("a modal window holding the sharing button by title is no dialog")
        << window("AXStandardWindow", true, sharingTitle) << "";
    QTest::newRow("a dialog holding the sharing button by identifier is no dialog")
        << window("AXDialog", false, sharingId) << "";
    // The editor label cancels the dialog subrole but not AXModal. This row and the next hold the
    // same label and get opposite answers, so the order of those checks matters.
    QTest::newRow("a dialog holding the Python editor label is no dialog") << window("AXDialog", false, editorLabel) << "";
    QTest::newRow("a modal window holding the Python editor label is the dialog")
        << window("AXStandardWindow", true, editorLabel) << "Box";
    QTest::newRow("without a dialog window the first sheet is the dialog") << Setup([](HostFixture& f) {
        Element sheet = f.host.newElement({{"AXTitle", std::string("Sheet")}});
        f.host.set(f.main, "AXSheets", ElementList{sheet});
    }) << "Sheet";
    // Sheet and dialog are open together, so the row settles which goes first.
    QTest::newRow("a dialog window goes before a sheet") << Setup([](HostFixture& f) {
        f.host.set(f.main, "AXSheets", ElementList{f.host.newElement({{"AXTitle", std::string("Sheet")}})});
        f.addDialog("About");
    }) << "About";
    // The sheet hangs on the overlay and not on the main window. Since the overlay is set aside as
    // a whole, its sheet must not be taken for the dialog.
    QTest::newRow("the sheets of a sharing overlay are ignored") << Setup([](HostFixture& f) {
        Element overlay = f.addWindow("Overlay", Rect{0, 0, 50, 20}, 0);
        f.add(overlay, {{"AXTitle", std::string("WindowSharingSessionButton")}});
        f.host.set(overlay, "AXSheets", ElementList{f.host.newElement({{"AXTitle", std::string("Sheet")}})});
    }) << "";
}

void tst_Tree::classification()
{
    QFETCH(Setup, setup);
    QFETCH(QString, dialog);
    HostFixture f;
    setup(f);
    Tree tree(f.host);
    WindowClasses classes = classifyWindows(tree, f.app);
    // An empty title stands for no dialog, so a row that expects one needs a window or sheet with
    // a title.
    QCOMPARE(classes.dialog ? QString::fromStdString(tree.title(*classes.dialog)) : QString(), dialog);
}

QTEST_APPLESS_MAIN(tst_Tree)
#include "tst_tree.moc"

void tst_Tree::trimmingRemovesPlatformWhiteSpace_data()
{
    // Byte arrays keep the UTF-8 exactly as written, so a character cut in half would show. In the
    // literals a hex escape runs on while hex digits follow; a word starting with A to F right
    // after one would be swallowed, which "Sarnet" avoids.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("ASCII spaces, tabs and line breaks go at both ends") << QByteArray(" \t\r\n Sarnet\v\f ") << QByteArray("Sarnet");
    QTest::newRow("no-break and ideographic spaces go") << QByteArray("\xC2\xA0Sarnet\xE3\x80\x80") << QByteArray("Sarnet");
    QTest::newRow("en, em and thin spaces and line separators go")
        << QByteArray("\xE2\x80\x82\xE2\x80\x83Sarnet\xE2\x80\x89\xE2\x80\xA8\xE2\x80\xA9") << QByteArray("Sarnet");
    QTest::newRow("next line, ogham, narrow and math spaces go")
        << QByteArray("\xC2\x85\xE1\x9A\x80Sarnet\xE2\x80\xAF\xE2\x81\x9F") << QByteArray("Sarnet");
    QTest::newRow("white space inside is kept") << QByteArray("\xC2\xA0Python\xC2\xA0Script ") << QByteArray("Python\xC2\xA0Script");
    // Trimming from both ends meets in the middle here and must stop at the empty string.
    QTest::newRow("only white space leaves nothing") << QByteArray(" \xC2\xA0\n\xE2\x80\x83") << QByteArray("");
    // Shares its first two bytes with the thin space in an earlier row, so comparing the leading
    // bytes alone would remove it.
    QTest::newRow("a zero-width space is not white space") << QByteArray("\xE2\x80\x8BSarnet") << QByteArray("\xE2\x80\x8BSarnet");
    // The last byte, A0, also ends the no-break space. Trimming byte by byte would strip it and
    // leave a lone C3, which is not valid UTF-8, so whole characters have to be compared at the
    // end.
    QTest::newRow("a character ending in a space's last byte is kept") << QByteArray("Sarnet\xC3\xA0") << QByteArray("Sarnet\xC3\xA0");
}

void tst_Tree::trimmingRemovesPlatformWhiteSpace()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(trimmed(text.toStdString())), expected);
}
