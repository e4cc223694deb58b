/*
 * Picks one of eight interface languages for the process and turns the companion's English texts
 * into it. The choice comes from the text of settings.json and, where that names no known
 * language, from the locale variables; it is kept as a single column number that each later lookup
 * reads. The English wording itself is the lookup key, so a caller passes a literal and gets the
 * same row's entry in the chosen column, with its holes still unfilled. Set the language before
 * the first text is made, because strings already returned do not change with it.
 */
#include "apps/studio/src/bin/quenlo-say/console_texts.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdlib>

#include "base/json.h"
#include "platform/system/files.h"

namespace quenlo::say {
namespace {

// The languages of the table's columns, in the desktop program's order of its interface languages.
constexpr std::array<std::string_view, 8> kLanguages = {"en", "es", "de", "fr",
                                                        "pt", "it", "ja", "ru"};

// One text in each language, in the order of kLanguages; the holes keep their order.
using Row = std::array<std::string_view, 8>;

// The companion's own texts. The kind sentences and "Couldn't save {}" read as the window's do.
constexpr Row kTexts[] = {
    {"--out needs a file name.", "--out necesita un nombre de archivo.",
     "--out braucht einen Dateinamen.", "--out a besoin d'un nom de fichier.",
     "--out precisa de um nome de arquivo.", "--out richiede un nome di file.",
     "--out にはファイル名が必要です。", "Для --out нужно имя файла."},
    {"Couldn't read standard input.", "No se pudo leer la entrada estándar.",
     "Die Standardeingabe konnte nicht gelesen werden.", "Impossible de lire l'entrée standard.",
     "Não foi possível ler a entrada padrão.", "Impossibile leggere lo standard input.",
     "標準入力を読み取れませんでした。", "Не удалось прочитать стандартный ввод."},
    {"The text isn't valid UTF-8.", "El texto no es UTF-8 válido.",
     "Der Text ist kein gültiges UTF-8.", "Le texte n'est pas en UTF-8 valide.",
     "O texto não é UTF-8 válido.", "Il testo non è UTF-8 valido.",
     "テキストが正しい UTF-8 ではありません。", "Текст не в допустимой кодировке UTF-8."},
    {"The text is too long for Tallowby: it takes at most {} bytes.",
     "El texto es demasiado largo para Tallowby: admite como máximo {} bytes.",
     "Der Text ist zu lang für Tallowby: Es nimmt höchstens {} Bytes an.",
     "Le texte est trop long pour Tallowby : il accepte au plus {} octets.",
     "O texto é longo demais para o Tallowby: ele aceita no máximo {} bytes.",
     "Il testo è troppo lungo per Tallowby: accetta al massimo {} byte.",
     "テキストが長すぎます。Tallowby が受け付けるのは最大 {} バイトです。",
     "Текст слишком длинный для Tallowby: он принимает не больше {} байт."},
    {"Couldn't save {}: {}", "No se pudo guardar {}: {}", "{} konnte nicht gespeichert werden: {}",
     "Impossible d'enregistrer {} : {}", "Não foi possível salvar {}: {}",
     "Impossibile salvare {}: {}", "{} を保存できませんでした：{}", "Не удалось сохранить {}: {}"},
    {"Couldn't make {}.", "No se pudo crear {}.", "{} konnte nicht erstellt werden.",
     "Impossible de créer {}.", "Não foi possível criar {}.", "Impossibile creare {}.",
     "{} を作成できませんでした。", "Не удалось создать {}."},
    {"Couldn't make {}: {}", "No se pudo crear {}: {}", "{} konnte nicht erstellt werden: {}",
     "Impossible de créer {} : {}", "Não foi possível criar {}: {}", "Impossibile creare {}: {}",
     "{} を作成できませんでした：{}", "Не удалось создать {}: {}"},
    {"Tallowby made no file.", "Tallowby no creó ningún archivo.",
     "Tallowby hat keine Datei erstellt.", "Tallowby n'a créé aucun fichier.",
     "O Tallowby não criou nenhum arquivo.", "Tallowby non ha creato alcun file.",
     "Tallowby はファイルを作成しませんでした。", "Tallowby не создал файл."},
    {"Tallowby didn't start the job.", "Tallowby no empezó el trabajo.",
     "Tallowby hat den Auftrag nicht begonnen.", "Tallowby n'a pas commencé la tâche.",
     "O Tallowby não iniciou o trabalho.", "Tallowby non ha avviato il lavoro.",
     "Tallowby はジョブを開始しませんでした。", "Tallowby не начал задание."},
    {"Making the audio failed.", "No se pudo crear el audio.",
     "Das Audio konnte nicht erstellt werden.", "La création de l'audio a échoué.",
     "Não foi possível criar o áudio.", "La creazione dell'audio non è riuscita.",
     "音声を作成できませんでした。", "Не удалось создать аудио."},
    {"Tallowby isn't running. Start it and try again. ({}: {})",
     "Tallowby no se está ejecutando. Ábrelo y vuelve a intentarlo. ({}: {})",
     "Tallowby läuft nicht. Starten Sie es und versuchen Sie es erneut. ({}: {})",
     "Tallowby n'est pas lancé. Lancez-le et réessayez. ({} : {})",
     "O Tallowby não está em execução. Abra-o e tente novamente. ({}: {})",
     "Tallowby non è in esecuzione. Avvialo e riprova. ({}: {})",
     "Tallowby が起動していません。起動してからもう一度お試しください。（{}: {}）",
     "Tallowby не запущен. Запустите его и попробуйте снова. ({}: {})"},
    {"the port is held by another user", "el puerto lo ocupa otro usuario",
     "der Port gehört einem anderen Benutzer", "le port est pris par un autre utilisateur",
     "a porta está ocupada por outro usuário", "la porta è occupata da un altro utente",
     "ポートは別のユーザーが使用しています", "порт занят другим пользователем"},
    {"Tallowby isn't set up on this computer (couldn't read {}: {}).",
     "Tallowby no está configurado en este equipo (no se pudo leer {}: {}).",
     "Tallowby ist auf diesem Computer nicht eingerichtet ({} konnte nicht gelesen werden: {}).",
     "Tallowby n'est pas configuré sur cet ordinateur (impossible de lire {} : {}).",
     "O Tallowby não está configurado neste computador (não foi possível ler {}: {}).",
     "Tallowby non è configurato su questo computer (impossibile leggere {}: {}).",
     "このコンピューターには Tallowby が設定されていません（{} を読み取れませんでした：{}）。",
     "Tallowby не настроен на этом компьютере (не удалось прочитать {}: {})."},
    {"Tallowby isn't set up on this computer (couldn't find the AppData folder).",
     "Tallowby no está configurado en este equipo (no se encontró la carpeta AppData).",
     "Tallowby ist auf diesem Computer nicht eingerichtet (der Ordner AppData wurde nicht "
     "gefunden).",
     "Tallowby n'est pas configuré sur cet ordinateur (dossier AppData introuvable).",
     "O Tallowby não está configurado neste computador (a pasta AppData não foi encontrada).",
     "Tallowby non è configurato su questo computer (cartella AppData non trovata).",
     "このコンピューターには Tallowby が設定されていません（AppData フォルダーが見つかりません）。",
     "Tallowby не настроен на этом компьютере (папка AppData не найдена)."},
    {"agent.json is damaged ({}: {}).", "agent.json está dañado ({}: {}).",
     "agent.json ist beschädigt ({}: {}).", "agent.json est endommagé ({} : {}).",
     "agent.json está danificado ({}: {}).", "agent.json è danneggiato ({}: {}).",
     "agent.json が壊れています（{}: {}）。", "agent.json повреждён ({}: {})."},
    {"The service key given to quenlo-say holds a control character, which no key of Tallowby "
     "has.",
     "La clave de servicio dada a quenlo-say contiene un carácter de control, que ninguna clave "
     "de Tallowby tiene.",
     "Der an quenlo-say übergebene Dienstschlüssel enthält ein Steuerzeichen, das kein "
     "Schlüssel von Tallowby hat.",
     "La clé de service donnée à quenlo-say contient un caractère de contrôle, qu'aucune clé de "
     "Tallowby ne contient.",
     "A chave de serviço dada ao quenlo-say contém um caractere de controle, que nenhuma chave "
     "do Tallowby tem.",
     "La chiave di servizio data a quenlo-say contiene un carattere di controllo, che nessuna "
     "chiave di Tallowby ha.",
     "quenlo-say に渡されたサービスキーに制御文字が含まれています。Tallowby のキーには制御文字は"
     "ありません。",
     "Ключ службы, переданный quenlo-say, содержит управляющий символ, которого нет ни в одном "
     "ключе Tallowby."},
    {"The request is too long for Tallowby: its text, written out with quotes, backslashes and "
     "control characters escaped, comes to more than the 1 MiB it takes.",
     "La solicitud es demasiado larga para Tallowby: su texto, escrito con comillas, barras "
     "invertidas y caracteres de control escapados, supera el 1 MiB que admite.",
     "Die Anfrage ist zu lang für Tallowby: Ihr Text mit maskierten Anführungszeichen, "
     "Backslashes und Steuerzeichen ist länger als das 1 MiB, das es annimmt.",
     "La requête est trop longue pour Tallowby : son texte, avec guillemets, barres obliques "
     "inverses et caractères de contrôle échappés, dépasse le 1 Mio qu'il accepte.",
     "A solicitação é longa demais para o Tallowby: seu texto, com aspas, barras invertidas e "
     "caracteres de controle escapados, passa de 1 MiB, o limite que ele aceita.",
     "La richiesta è troppo lunga per Tallowby: il suo testo, con virgolette, barre rovesciate e "
     "caratteri di controllo con escape, supera 1 MiB, il massimo che accetta.",
     "リクエストが長すぎます。引用符、バックスラッシュ、制御文字をエスケープしたテキストが、"
     "Tallowby が受け付ける 1 MiB を超えています。",
     "Запрос слишком длинный для Tallowby: его текст с экранированными кавычками, обратными "
     "косыми чертами и управляющими символами больше 1 МиБ, который он принимает."},
    {"Tallowby refused the request.", "Tallowby rechazó la solicitud.",
     "Tallowby hat die Anfrage abgelehnt.", "Tallowby a refusé la requête.",
     "O Tallowby recusou a solicitação.", "Tallowby ha rifiutato la richiesta.",
     "Tallowby がリクエストを拒否しました。", "Tallowby отклонил запрос."},
    {"The file or folder isn't there.", "El archivo o la carpeta no está.",
     "Die Datei oder der Ordner ist nicht da.", "Le fichier ou le dossier n'est pas là.",
     "O arquivo ou a pasta não está lá.", "Il file o la cartella non c'è.",
     "ファイルまたはフォルダーが見つかりません。", "Файла или папки нет на месте."},
    {"You don't have permission to use that file or folder.",
     "No tienes permiso para usar ese archivo o esa carpeta.",
     "Sie haben keine Berechtigung für diese Datei oder diesen Ordner.",
     "Vous n'avez pas l'autorisation d'utiliser ce fichier ou ce dossier.",
     "Você não tem permissão para usar esse arquivo ou essa pasta.",
     "Non hai il permesso di usare quel file o quella cartella.",
     "そのファイルまたはフォルダーを使う権限がありません。",
     "У вас нет прав на этот файл или папку."},
    {"That disk or folder is read-only.", "Ese disco o esa carpeta es de solo lectura.",
     "Dieses Laufwerk oder dieser Ordner ist schreibgeschützt.",
     "Ce disque ou ce dossier est en lecture seule.", "Esse disco ou essa pasta é somente leitura.",
     "Quel disco o quella cartella è di sola lettura.",
     "そのディスクまたはフォルダーは読み取り専用です。",
     "Этот диск или папка доступны только для чтения."},
    {"The disk is full.", "El disco está lleno.", "Der Datenträger ist voll.",
     "Le disque est plein.", "O disco está cheio.", "Il disco è pieno.", "ディスクがいっぱいです。",
     "Диск заполнен."},
    {"That is a folder or a device, not a file.", "Es una carpeta o un dispositivo, no un archivo.",
     "Das ist ein Ordner oder ein Gerät, keine Datei.",
     "C'est un dossier ou un périphérique, pas un fichier.",
     "Isso é uma pasta ou um dispositivo, não um arquivo.",
     "È una cartella o un dispositivo, non un file.",
     "これはファイルではなく、フォルダーまたはデバイスです。",
     "Это папка или устройство, а не файл."},
};

// An index into both kLanguages and every Row, so those two must keep the same order and length.
// It starts at 0, the English column, which is why a mode that sets no language gets English
// lines. The store and the loads can be relaxed because the number stands alone: the tables it
// indexes are constants, and no other data is published with it.
std::atomic<std::size_t> g_column{0};

// The value is copied at once, since the storage behind getenv may change when the environment
// does. A variable that is set but empty comes back as an empty string, not as none; `non_empty`
// makes the two equal later.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The result is a view into the caller's string, so `value` must outlive it. Treating an empty
// variable as unset lets the search go on: with LC_ALL="" and LANG="it_IT", LANG still decides.
std::optional<std::string_view> non_empty(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    return std::string_view(*value);
}

// The comparison is exact and case-sensitive: "DE" and "de-AT" are not codes. Locale names
// therefore go through `language_part` first, while "ui_language" from the settings is tested just
// as it is written.
bool is_code(std::string_view code) {
    for (std::string_view known : kLanguages)
        if (known == code) return true;
    return false;
}

// The language of a locale name: what comes before its territory, codeset or modifier, in lower
// case.
std::string language_part(std::string_view locale) {
    // With no separator find_first_of gives npos, and substr then keeps the whole name.
    // "pt_BR.UTF-8" is cut at the underscore to "pt"; "C.UTF-8" is cut at the dot and becomes "c",
    // which is no code and so ends as English.
    std::string part(locale.substr(0, locale.find_first_of("_.@-")));
    // Only ASCII letters are folded, by hand, so the result does not depend on the C locale and
    // bytes above 127 pass through unchanged.
    for (char& c : part)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return part;
}

// The settings' text member `key`, none when it is absent or not a text.
std::optional<std::string> setting_text(const Json& settings, const char* key) {
    const auto it = settings.find(key);
    // A member of another type counts as absent, so the typed get below is reached only for a
    // string and a number or null in the settings cannot make it fail.
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Locale Locale::from_process() {
    // The values fill Locale's fields by position, and all four have the same type. Swapping two
    // here, or reordering the struct, would still compile but would silently change which variable
    // wins.
    return {env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG")};
}

// Settles on a code in two steps: an explicit choice in the settings returns at once, otherwise
// the first usable locale name is reduced to its language and filtered. For example,
// "auto_any_language": false with only LANG=fr_FR.UTF-8 set gives "fr", which the last test turns
// into "en"; LANG=de_DE.UTF-8 under the same settings gives "de".
std::string window_language(const std::optional<std::string>& settings, const Locale& locale) {
    // "auto" is not one of the codes, so this default falls through to the locale. Any unknown
    // value of "ui_language" takes the same path.
    std::string chosen = "auto";
    bool any_language = true;
    if (settings) {
        // Text that does not parse, or whose top level is not an object, leaves both defaults in
        // place instead of failing, so a damaged settings file costs only the stored choice.
        if (auto parsed = parse_json(*settings); parsed && parsed->is_object()) {
            if (auto ui = setting_text(*parsed, "ui_language")) chosen = *ui;
            const auto any = parsed->find("auto_any_language");
            if (any != parsed->end() && any->is_boolean()) any_language = any->get<bool>();
        }
    }
    // This comes before `any_language` is looked at: a stored "ja" is honoured even when
    // "auto_any_language" is false, since that switch limits only what the locale may pick.
    if (is_code(chosen)) return chosen;
    // Points into the strings of `locale`, which live for the whole call; only the code made from
    // it is returned, as a string of its own.
    std::optional<std::string_view> name;
    if (auto list = non_empty(locale.language)) {
        // A priority list, "fr:de:en"; its first entry decides.
        const std::string_view first = list->substr(0, list->find(':'));
        // An empty first entry, as in ":de", passes over LANGUAGE entirely and moves on to LC_ALL;
        // the "de" is not tried. Likewise "nl:de" ends as English, because "nl" is taken and is
        // not in the table.
        if (!first.empty()) name = first;
    }
    // Each step runs only while no name has been found, and the first non-empty one is final even
    // if it leads to no known language: LC_ALL=C with LANG=de_DE gives English.
    if (!name) name = non_empty(locale.lc_all);
    if (!name) name = non_empty(locale.lc_messages);
    if (!name) name = non_empty(locale.lang);
    if (!name) return "en";
    const std::string code = language_part(*name);
    if (!is_code(code)) return "en";
    if (code == "es" || code == "de" || any_language) return code;
    return "en";
}

void set_console_language(std::string_view code) {
    // Stays 0 when nothing matches, which is how an unknown code becomes English.
    std::size_t column = 0;
    for (std::size_t i = 0; i < kLanguages.size(); ++i)
        if (kLanguages[i] == code) column = i;
    g_column.store(column, std::memory_order_relaxed);
}

void use_window_language(const std::filesystem::path& data_dir) {
    std::optional<std::string> settings;
    // A failed read leaves `settings` as none, so the language then comes from the locale alone.
    // The read is given a bound of 1 MiB (1 << 20 bytes).
    if (auto text = read_file(data_dir / "settings.json", 1 << 20)) settings = std::move(*text);
    set_console_language(window_language(settings, Locale::from_process()));
}

// The view refers to a string literal in the constant table, so it stays valid after the language
// changes.
std::string_view console_language() { return kLanguages[g_column.load(std::memory_order_relaxed)]; }

// Searches the rows for one whose English entry equals the argument byte for byte. A wording
// changed in the table but not at its call, or the reverse, raises no error: the line just appears
// in English whatever the language.
std::string console_text(std::string_view english) {
    // Read once before the search, so one lookup uses one column throughout.
    const std::size_t column = g_column.load(std::memory_order_relaxed);
    for (const Row& row : kTexts)
        if (row[0] == english) return std::string(row[column]);
    return std::string(english);
}

// These literals are keys of the table and must match its English column exactly, or the sentence
// stays English.
std::optional<std::string> kind_sentence(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::missing:
            return console_text("The file or folder isn't there.");
        case ErrorKind::no_permission:
            return console_text("You don't have permission to use that file or folder.");
        case ErrorKind::read_only:
            return console_text("That disk or folder is read-only.");
        case ErrorKind::disk_full:
            return console_text("The disk is full.");
        case ErrorKind::not_regular:
            return console_text("That is a folder or a device, not a file.");
        // Any other kind has no sentence here, and `couldnt_save` then falls back to the error's
        // own chain.
        default:
            return std::nullopt;
    }
}

std::string couldnt_save(std::string_view place, const Error& why) {
    std::string cause;
    // The plain sentence is used only when `kind_covers()` is above zero and the kind has one;
    // failing either, the text comes from `chain()`. With the console in German, place "a.m4a" and
    // a covered disk_full give "a.m4a konnte nicht gespeichert werden: Der Datenträger ist voll."
    if (auto sentence = why.kind_covers() > 0 ? kind_sentence(why.kind()) : std::nullopt)
        cause = std::move(*sentence);
    else
        cause = why.chain();
    // fmt::runtime is needed because the format string is chosen at run time and cannot be checked
    // at compile time. Each translation must therefore keep two holes, place first and cause
    // second: an extra one would throw, a missing one would drop its value. Braces inside `place`
    // or `cause` are harmless, as arguments are not parsed as format text.
    return fmt::format(fmt::runtime(console_text("Couldn't save {}: {}")), place, cause);
}

}  // namespace quenlo::say
