#version 120
#extension GL_ARB_texture_rectangle : enable
// False Color: the picture's brightness mapped from one colour in the shadows to another in the highlights.
uniform sampler2DRect inputImage;
uniform vec3 inputColor0;  // the colour of black
uniform vec3 inputColor1;  // the colour of white

void main() {
    vec4 p = texture2DRect(inputImage, gl_TexCoord[0].st);
    vec3 c = p.rgb / max(p.a, 1.0 / 255.0);
    float l = dot(c, vec3(0.2126, 0.7152, 0.0722));
    gl_FragColor = vec4(mix(inputColor0, inputColor1, l) * p.a, p.a);
}
