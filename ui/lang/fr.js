// Texts of the front end in the language "fr" (placeholder).
window.QuenloI18n && window.QuenloI18n.register('fr', {
  tagline: 'Lisez à voix haute le texte sélectionné, avec votre propre voix.',
  soon: 'L’interface complète arrive bientôt.',
});
