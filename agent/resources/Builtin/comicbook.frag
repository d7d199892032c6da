#version 120
#extension GL_ARB_texture_rectangle : enable
// Comic book: flat vivid colours, halftone dots in the shadows and black ink on the edges.
uniform sampler2DRect tones;  // comicbook-tones.frag's: colour, and edge strength in alpha
uniform vec2 outputSize;
uniform float ink;      // 0 to 1: from the strongest edges only to the faint ones as well
uniform float dotSize;  // the halftone's spacing, pixels of a 720-line picture
uniform float levels;   // flat tones from dark to light

void main() {
    vec4 t = texture2DRect(tones, gl_TexCoord[0].st);
    float l = dot(t.rgb, vec3(0.299, 0.587, 0.114));
    // Flat colour: the brightness in a few steps, the hue kept and made vivid.
    float steps = min((floor(l * levels) + 0.7) / levels, 1.0);
    vec3 hue = t.rgb / max(l, 0.02);
    vec3 c = clamp(mix(vec3(1.0), hue, 1.35) * steps, 0.0, 1.0);

    // Halftone dots of a darker shade over the shadows, on a screen at 45 degrees.
    float size = dotSize * outputSize.y / 720.0;
    vec2 q = mat2(0.7071, -0.7071, 0.7071, 0.7071) * gl_FragCoord.xy / size;
    float radius = 0.55 * sqrt(smoothstep(0.5, 0.05, l));
    // The dot's edge about a pixel soft; dots thinner than a pixel fade out.
    float dots = clamp((radius - length(fract(q) - 0.5)) * size * 0.7 + 0.5, 0.0, 1.0);
    c = mix(c, 0.35 * c, dots * min(radius * size, 1.0));

    // Ink from well below an edge's threshold, so that lines come out bold.
    float threshold = mix(0.5, 0.06, ink);
    float line = smoothstep(0.4 * threshold, threshold, t.a);
    gl_FragColor = vec4(c * (1.0 - line), 1.0);
}
