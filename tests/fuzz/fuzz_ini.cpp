// The settings file reader (TIniFile) on arbitrary files: what it reads it
// writes back so that it reads the same again, every name it lists can be
// looked up, and a value written reads back exactly, through the file too.
#include "common/Exceptions.h"
#include "ini/IniFile.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <unistd.h>

namespace {

const QString& TempPath() {
    // Never destroyed: the exit handler that removes the file needs it.
    static const QString* path = [] {
        auto* p = new QString(QDir::tempPath() +
                              QStringLiteral("/kv_fuzz_ini_%1.INI").arg(qint64(getpid())));
        std::atexit([] { QFile::remove(TempPath()); });
        return p;
    }();
    return *path;
}

void WriteFile(const QByteArray& bytes) {
    QFile f(TempPath());
    Check(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the temporary file");
    Check(f.write(bytes) == bytes.size(), "cannot write the temporary file");
}

struct TContents {
    QStringList Sections;
    std::vector<QStringList> Keys;
    std::vector<QStringList> Values;
    bool operator==(const TContents&) const = default;
};

TContents ContentsOf(const TIniFile& ini) {
    TContents c;
    c.Sections = ini.ReadSections();
    for (const QString& s : c.Sections) {
        Check(ini.SectionExists(s), "a listed section cannot be found");
        c.Keys.push_back(ini.ReadSection(s));
        QStringList values;
        for (const QString& k : c.Keys.back()) {
            Check(ini.ValueExists(s, k), "a listed key cannot be found");
            values << ini.ReadString(s, k, QStringLiteral("\x01missing"));
        }
        c.Values.push_back(values);
    }
    return c;
}

// A name the program could use (its sections and keys are component
// names): printable ASCII without brackets, '=' or ';', no blanks around it.
QString Name(const QByteArray& raw) {
    QString s;
    for (char c : raw)
        if (c >= 0x20 && c < 0x7F && !QByteArrayView("[]=;").contains(c)) s += QLatin1Char(c);
    return s.trimmed();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzInput in(data, size);
    const QByteArray section = in.Bytes(in.Byte() % 16);
    const QByteArray key = in.Bytes(in.Byte() % 16);
    const QByteArray value = in.Bytes(in.Byte() % 32);
    const QByteArray file = in.Bytes(in.Left());

    WriteFile(file);
    TIniFile ini(TempPath());
    Check(ini.Load(), "a regular file did not load");
    const TContents first = ContentsOf(ini);

    // What it writes reads back the same, and is written the same again.
    const QByteArray text = ini.ToText();
    WriteFile(text);
    TIniFile again(TempPath());
    Check(again.Load(), "the written text did not load");
    Check(ContentsOf(again) == first, "the written text reads back otherwise");
    Check(again.ToText() == text, "the written text is written otherwise");

    // A value written reads back exactly, in memory and through the file.
    const QString s = Name(section), k = Name(key);
    if (k.isEmpty()) return 0;
    const QString v = QString::fromUtf8(value);
    again.WriteString(s, k, v);
    QString stored = v;
    for (QChar& c : stored)
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(0)) c = QLatin1Char(' ');
    Check(again.ReadString(s, k, QString()) == stored, "a written value reads back otherwise");
    const TContents withValue = ContentsOf(again);
    WriteFile(again.ToText());
    TIniFile third(TempPath());
    Check(third.Load(), "the written text did not load");
    Check(third.ReadString(s, k, QStringLiteral("\x01missing")) == stored,
          "a written value reads back otherwise from the file");
    Check(ContentsOf(third) == withValue, "the file reads back otherwise after a write");
    return 0;
}
