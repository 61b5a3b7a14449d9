// ESLint's checks of the page's JavaScript (ui/www, browser modules), of
// its browser test (tests/ui) and of the documentation's examples test
// (tests/docs), both Node.js modules: ESLint's recommended rules, with the
// globals of each environment. Run by scripts/js-lint/run.sh.
import js from '@eslint/js';
import globals from 'globals';

export default [
  js.configs.recommended,
  {
    files: ['ui/www/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  {
    // Node.js, and the few page globals that the page.evaluate callbacks
    // use (they run in the page).
    files: ['tests/ui/**/*.mjs'],
    languageOptions: {
      sourceType: 'module',
      globals: {
        ...globals.node,
        document: 'readonly',
        getComputedStyle: 'readonly',
        location: 'readonly',
        sessionStorage: 'readonly',
        window: 'readonly',
      },
    },
  },
  {
    files: ['tests/docs/**/*.mjs'],
    languageOptions: { sourceType: 'module', globals: globals.node },
  },
];
