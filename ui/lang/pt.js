// Texts of the front end in the language "pt" (placeholder).
window.QuenloI18n && window.QuenloI18n.register('pt', {
  tagline: 'Leia em voz alta o texto selecionado, na sua própria voz.',
  soon: 'A interface completa chega em breve.',
});
