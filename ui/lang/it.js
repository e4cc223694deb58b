// Texts of the front end in the language "it" (placeholder).
window.QuenloI18n && window.QuenloI18n.register('it', {
  tagline: 'Leggi ad alta voce il testo selezionato con la tua voce.',
  soon: 'L’interfaccia completa arriverà presto.',
});
