/*
 * Keeps a settings file in memory as an ordered list of sections, each with an ordered list of
 * entries, and turns it back into text. Hashes keyed by the folded name hold positions in those
 * vectors, so code that erases an element has to rebuild the matching hash before the next lookup.
 * Load fills the lists through Parse, the reads look entries up, and the writes change memory
 * alone until Save puts the text on disk. Comments, blank lines and junk are not kept, so a Load
 * followed by a Save drops them from the file.
 */
#include "ini/IniFile.h"

#include "common/Exceptions.h"
#include "common/FileName.h"
#include "common/SafeFile.h"
#include "common/SysUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Lookups ignore case and the blanks around a name.
QString Fold(const QString& s) {
    // Both the inserts into the indexes and the lookups fold this way: " Com1 " and "COM1" meet at
    // "com1".
    return s.trimmed().toCaseFolded();
}

// A line break or NUL in a stored text would split or hide its line.
QString Storable(QString s) {
    // One blank per character, so the length stays and "\r\n" becomes two blanks.
    for (QChar& c : s)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0)) c = QLatin1Char(' ');
    return s;
}

} // namespace

TIniFile::TIniFile(QString path) : path_(std::move(path)) {}

void TIniFile::Clear() {
    sections_.clear();
    sectionIndex_.clear();
}

bool TIniFile::Load() {
    Clear();
    try {
        // a FIFO or device would block or never end
        const int fd = ::open(EncodeFileName(path_).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        struct stat st {};
        QByteArray data;
        // Checked on the open descriptor, not on the path, so the answer is about the very file
        // that is read below.
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MaxFileSize;
        if (ok) {
            // One byte more than allowed: a file that fills the whole buffer is thereby known to
            // be too big.
            data.resize(MaxFileSize + 1);
            qsizetype have = 0;
            for (;;) {
                const ssize_t n = ::read(fd, data.data() + have, size_t(data.size() - have));
                if (n < 0 && errno == EINTR) continue;
                // A short read just goes round again. Only a read of 0 bytes, the end of the file,
                // counts as success; an error or a full buffer leaves ok false.
                if (n <= 0 || (have += n) == data.size()) {
                    ok = n == 0;
                    break;
                }
            }
            data.truncate(have);
        }
        ::close(fd);
        if (!ok || data.size() > MaxFileSize) return false; // grew while we looked
        Parse(data);
        return true;
    } catch (const std::exception&) {
        // Parse may have stored some sections before the exception; false has to mean empty
        // contents.
        Clear();
        return false;
    }
}

void TIniFile::Parse(const QByteArray& data) {
    QByteArrayView text(data);
    if (text.startsWith("\xEF\xBB\xBF")) text = text.sliced(3);
    // Values hold file names, which are bytes: every line is read as they
    // are (a byte-order mark past the file's start stays a character of its
    // line, and a key that lost it would read back as another key).
    Section* current = nullptr;
    qsizetype pos = 0;
    while (pos < text.size()) {
        qsizetype end = text.indexOf('\n', pos);
        // The last line may lack its line break.
        if (end < 0) end = text.size();
        QByteArrayView raw = text.sliced(pos, end - pos);
        pos = end + 1;
        while (raw.endsWith('\r'))
            raw.chop(1);
        if (raw.contains('\0')) continue; // binary junk
        const QString line = DecodeFileName(raw);
        // The trimmed copy decides what kind of line this is; the entry is cut from the untrimmed
        // one, so that the blanks around a value survive.
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';'))) continue;
        if (trimmed.startsWith(QLatin1Char('['))) {
            // The first ']' ends the name: "[a]b]" opens section "a" and the rest of the line is
            // ignored.
            const qsizetype close = trimmed.indexOf(QLatin1Char(']'));
            if (close < 0) {
                current = nullptr; // a broken header: its keys belong nowhere
                continue;
            }
            const QString name = trimmed.mid(1, close - 1).trimmed();
            current = FindSection(name);
            // Adding may move the whole vector and leave older Section pointers dangling; current
            // is replaced in the same step.
            if (!current) current = &AddSection(name);
            continue;
        }
        // Split at the first '=', so "A=b=c" gives key "A" and value "b=c".
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (!current || eq < 0) continue;
        const QString key = line.left(eq).trimmed();
        if (key.isEmpty()) continue;
        const QString folded = Fold(key);
        if (current->index.contains(folded)) continue; // the first one wins
        // The size before the push is the position the new entry gets.
        current->index.insert(folded, static_cast<qsizetype>(current->entries.size()));
        current->entries.push_back({key, line.mid(eq + 1)});
    }
}

QByteArray TIniFile::ToText() const {
    QString out;
    for (size_t i = 0; i < sections_.size(); ++i) {
        if (i > 0) out += QLatin1Char('\n');
        out += QLatin1Char('[') + sections_[i].name + QLatin1String("]\n");
        for (const Entry& e : sections_[i].entries)
            out += e.key + QLatin1Char('=') + e.value + QLatin1Char('\n');
    }
    return EncodeFileName(out);
}

void TIniFile::Save() const {
    const QByteArray text = ToText();
    // The folder may not exist yet on a first run.
    QString target = path_;
    const QFileInfo link(path_);
    // For a link, the folder that has to exist is the one its target lies in.
    if (link.isSymLink()) target = link.symLinkTarget();
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        throw Exception(Format("Cannot create file %s", {path_}));
    WriteFileSafely(path_, text.constData(), size_t(text.size()));
}

const TIniFile::Section* TIniFile::FindSection(const QString& name) const {
    const auto it = sectionIndex_.constFind(Fold(name));
    // The pointer holds until a section is added or erased, as either can move the elements.
    return it == sectionIndex_.cend() ? nullptr : &sections_[static_cast<size_t>(*it)];
}

TIniFile::Section* TIniFile::FindSection(const QString& name) {
    return const_cast<Section*>(std::as_const(*this).FindSection(name));
}

// The caller must have found no section of this name. A second insert would point the index at the
// new section, and the older one would still be written out but no longer be found.
TIniFile::Section& TIniFile::AddSection(const QString& name) {
    sectionIndex_.insert(Fold(name), static_cast<qsizetype>(sections_.size()));
    sections_.push_back({name, {}, {}});
    return sections_.back();
}

const TIniFile::Entry* TIniFile::FindEntry(const QString& section, const QString& key) const {
    const Section* s = FindSection(section);
    if (!s) return nullptr;
    const auto it = s->index.constFind(Fold(key));
    return it == s->index.cend() ? nullptr : &s->entries[static_cast<size_t>(*it)];
}

// Needed after an erase, because later entries move down: with position 1 gone, entries 2 and 3
// become 1 and 2.
void TIniFile::Reindex(Section& s) {
    s.index.clear();
    for (size_t i = 0; i < s.entries.size(); ++i)
        s.index.insert(Fold(s.entries[i].key), static_cast<qsizetype>(i));
}

void TIniFile::ReindexSections() {
    sectionIndex_.clear();
    for (size_t i = 0; i < sections_.size(); ++i)
        sectionIndex_.insert(Fold(sections_[i].name), static_cast<qsizetype>(i));
}

QString TIniFile::ReadString(const QString& section, const QString& key, const QString& def) const {
    const Entry* e = FindEntry(section, key);
    // def stands in for a missing key only; a key stored with an empty value gives the empty text.
    return e ? e->value : def;
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int def) const {
    const Entry* e = FindEntry(section, key);
    return e ? TryStrToInt(e->value).value_or(def) : def;
}

bool TIniFile::ReadBool(const QString& section, const QString& key, bool def) const {
    // Numbers other than 0 are true; a word such as "yes" is no number and gives def.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    // Cleaned before trimming, so a line break at either end becomes a blank and is then cut off.
    // The value below is not trimmed.
    const QString name = Storable(section).trimmed();
    const QString k = Storable(key).trimmed();
    Section* s = FindSection(name);
    if (!s) s = &AddSection(name);
    const auto it = s->index.constFind(Fold(k));
    if (it != s->index.cend()) {
        // Only the value changes: the key keeps its place and the spelling it was first stored
        // with.
        s->entries[static_cast<size_t>(*it)].value = Storable(value);
        return;
    }
    s->index.insert(Fold(k), static_cast<qsizetype>(s->entries.size()));
    s->entries.push_back({k, Storable(value)});
}

void TIniFile::WriteInteger(const QString& section, const QString& key, int value) {
    WriteString(section, key, QString::number(value));
}

void TIniFile::WriteBool(const QString& section, const QString& key, bool value) {
    WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

bool TIniFile::SectionExists(const QString& section) const {
    return FindSection(section) != nullptr;
}

bool TIniFile::ValueExists(const QString& section, const QString& key) const {
    return FindEntry(section, key) != nullptr;
}

QStringList TIniFile::ReadSection(const QString& section) const {
    QStringList keys;
    if (const Section* s = FindSection(section))
        for (const Entry& e : s->entries)
            keys << e.key;
    return keys;
}

QStringList TIniFile::ReadSections() const {
    QStringList names;
    for (const Section& s : sections_)
        names << s.name;
    return names;
}

void TIniFile::EraseSection(const QString& section) {
    const auto it = sectionIndex_.constFind(Fold(section));
    if (it == sectionIndex_.cend()) return;
    // The iterator points into sectionIndex_, so its position is used before ReindexSections
    // clears that hash.
    sections_.erase(sections_.begin() + *it);
    ReindexSections();
}

void TIniFile::DeleteKey(const QString& section, const QString& key) {
    Section* s = FindSection(section);
    if (!s) return;
    const auto it = s->index.constFind(Fold(key));
    if (it == s->index.cend()) return;
    s->entries.erase(s->entries.begin() + *it);
    Reindex(*s);
}
