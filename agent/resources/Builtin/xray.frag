#version 120
#extension GL_ARB_texture_rectangle : enable
// X-Ray: the picture's brightness inverted and shown in a cold tint on near black, as an X-ray film.
uniform sampler2DRect inputImage;
uniform float inputContrast;  // 0.5 to 3: how hard the light parts stand out from the dark
uniform vec3 inputColor;      // the tint of the brightest parts

void main() {
    vec4 p = texture2DRect(inputImage, gl_TexCoord[0].st);
    vec3 c = p.rgb / max(p.a, 1.0 / 255.0);
    float l = 1.0 - dot(c, vec3(0.2126, 0.7152, 0.0722));
    l = clamp((l - 0.5) * inputContrast + 0.5, 0.0, 1.0);
    // The film's base is a dark blue; the densest parts go past the tint to white.
    vec3 film = mix(vec3(0.02, 0.04, 0.09), inputColor, l) + vec3(0.25 * l * l * l);
    gl_FragColor = vec4(film * p.a, p.a);
}
