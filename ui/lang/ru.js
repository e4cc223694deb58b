// Texts of the front end in the language "ru" (placeholder).
window.QuenloI18n && window.QuenloI18n.register('ru', {
  tagline: 'Читайте выделенный текст вслух своим голосом.',
  soon: 'Полный интерфейс скоро появится.',
});
