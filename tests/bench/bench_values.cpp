// Figures for the helpers on every check's path: run ./bench_values (not part of CTest).
#include "vt_playbook_storage.h"
#include "vt_value.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace Tester;

class BenchValues : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        globalVariables().insert("host", Value(QString("example.org")));
        globalVariables().insert("port", Value(int64_t(8080)));
    }

    void expandText()
    {
        const QString text = QStringLiteral("http://${host}:${port}/path/$${literal}?q=${host}");
        QString out;
        QBENCHMARK { out = expand(nullptr, text, false); }
        QCOMPARE(out, QString("http://example.org:8080/path/${literal}?q=example.org"));
    }

    void expandWithoutReference()
    {
        const QString text = QStringLiteral("a plain text with no variable in it at all");
        QBENCHMARK { expand(nullptr, text, true); }
    }

    void evaluateScalar()
    {
        QBENCHMARK { evaluate(nullptr, QStringLiteral("${port}"), false); }
    }

    void typeFromText()
    {
        QBENCHMARK
        {
            fromText(QStringLiteral("12345"));
            fromText(QStringLiteral("1.5e3"));
            fromText(QStringLiteral("some text"));
        }
    }

    void pathIntoJson()
    {
        QJsonArray items;
        for (int i = 0; i < 1000; ++i)
            items.append(QJsonObject{{"id", i}, {"name", QString("item %1").arg(i)}});
        const QJsonValue json = QJsonObject{{"result", QJsonObject{{"items", items}}}};
        QJsonValue found;
        QBENCHMARK { found = jsonPath(QStringLiteral("result.items[999].name"), json); }
        QCOMPARE(found.toString(), QString("item 999"));
    }

    void compareNumbers()
    {
        const Value a(int64_t(2));
        const Value b(2.0005);
        QBENCHMARK { compare(a, b, 0.001); }
    }
};

QTEST_GUILESS_MAIN(BenchValues)
#include "bench_values.moc"
