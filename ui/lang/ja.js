// Texts of the front end in the language "ja" (placeholder).
window.QuenloI18n && window.QuenloI18n.register('ja', {
  tagline: '選択したテキストをあなたの声で読み上げます。',
  soon: '完全なインターフェースは近日公開です。',
});
