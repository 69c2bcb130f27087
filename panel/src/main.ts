import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { currentLocale, textDirection } from './lib/i18n';
import { tellLocale } from './lib/bridge';

if (import.meta.env.DEV && !window.brindlewick) await import('../dev/browser_host');

const locale = currentLocale();
document.documentElement.lang = locale;
document.documentElement.dir = textDirection(locale);
tellLocale(locale);

mount(App, { target: document.getElementById('app')! });
