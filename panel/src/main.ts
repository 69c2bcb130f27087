import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { currentLocale, textDirection } from './lib/i18n';

const locale = currentLocale();
document.documentElement.lang = locale;
document.documentElement.dir = textDirection(locale);

mount(App, { target: document.getElementById('app')! });
